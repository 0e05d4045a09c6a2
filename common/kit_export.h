// How a module declares an export: C linkage, an undecorated name, visible from outside the module,
// and the platform's C calling convention (the caller removes the arguments).
//
// Everything else in a module is hidden. Override KIT_EXPORT or KIT_CALL before including this
// header to build the modules some other way (for example as a static library).
#pragma once

#ifndef KIT_EXPORT
#if defined(_WIN32)
#define KIT_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define KIT_EXPORT __attribute__((visibility("default")))
#else
#define KIT_EXPORT
#endif
#endif

#ifndef KIT_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define KIT_CALL __cdecl  // 32-bit Windows has several conventions: name the C one
#else
#define KIT_CALL
#endif
#endif

#ifdef __cplusplus
#define KIT_API extern "C" KIT_EXPORT
#else
#define KIT_API KIT_EXPORT
#endif
