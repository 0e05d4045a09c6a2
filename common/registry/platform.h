// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// The system's side of the registry: the headers it needs, the few Windows functions it
// calls (declared here), and the attributes it puts on
// its classes and on the paths kept out of a call's common path.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <numeric>
#include <thread>
#include <type_traits>

#if defined(_WIN32)
extern "C" __declspec(dllimport) unsigned long __stdcall GetCurrentThreadId(void);
extern "C" __declspec(dllimport) void* __stdcall OpenThread(unsigned long, int, unsigned long);
extern "C" __declspec(dllimport) unsigned long __stdcall WaitForSingleObject(void*, unsigned long);
extern "C" __declspec(dllimport) int __stdcall CloseHandle(void*);
extern "C" __declspec(dllimport) unsigned long __stdcall TlsAlloc(void);
extern "C" __declspec(dllimport) void* __stdcall TlsGetValue(unsigned long);
extern "C" __declspec(dllimport) int __stdcall TlsSetValue(unsigned long, void*);
extern "C" __declspec(dllimport) int __stdcall TlsFree(unsigned long);
extern "C" __declspec(dllimport) unsigned long __stdcall GetLastError(void);
extern "C" __declspec(dllimport) void __stdcall SetLastError(unsigned long);
extern "C" __declspec(dllimport) void __stdcall FlushProcessWriteBuffers(void);
#else
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#endif

#if defined(__GNUC__) && !defined(_WIN32) && !defined(__CYGWIN__)
#define DBLKIT_REGISTRY_HIDDEN __attribute__((visibility("hidden")))
#else
#define DBLKIT_REGISTRY_HIDDEN
#endif
// Kept out of a call's common path (RARE), or out of the part of it before a compare-and-swap
// (APART): a locked instruction waits for every store before it, and saving registers for a call
// is such a store.
#if defined(__GNUC__)
#define DBLKIT_REGISTRY_RARE __attribute__((noinline, cold))
#define DBLKIT_REGISTRY_APART __attribute__((noinline))
#elif defined(_MSC_VER)
#define DBLKIT_REGISTRY_RARE __declspec(noinline)
#define DBLKIT_REGISTRY_APART __declspec(noinline)
#else
#define DBLKIT_REGISTRY_RARE
#define DBLKIT_REGISTRY_APART
#endif
