/*
 * Reads the process's threads, open descriptors and the calling thread's stack from the system:
 * Windows through its API, Linux through /proc, and empty or -1 elsewhere. baseline() records
 * threads, descriptors and process_state() once, at its first call, and returns that same record
 * afterwards. It must therefore first be called before the module is loaded.
 */
#include "process_view.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <pthread.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#endif

namespace check {

StackRange this_thread_stack() {
    StackRange range;
#if defined(_WIN32)
    // A thread's stack is one reservation: from its base up to the top of the committed part that
    // holds this frame.
    MEMORY_BASIC_INFORMATION region{};
    const volatile char here = 0;
    // VirtualQuery on a local's address finds the region holding this frame. AllocationBase starts
    // the whole reservation, while high ends only the committed region containing this frame.
    if (VirtualQuery(const_cast<const char*>(&here), &region, sizeof region) == sizeof region) {
        range.low = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
        range.high = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    }
#elif defined(__linux__)
    pthread_attr_t attributes;
    // If either query fails, the range stays 0 to 0, so contains() is false for every address. The
    // attributes are destroyed only when pthread_getattr_np succeeded.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* base = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
            range.low = reinterpret_cast<std::uintptr_t>(base);
            range.high = range.low + size;
        }
        pthread_attr_destroy(&attributes);
    }
#endif
    return range;
}

std::set<unsigned long> process_threads() {
    std::set<unsigned long> ids;
#if defined(_WIN32)
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ids.insert(entry.th32ThreadID);
    }
    CloseHandle(snapshot);
#elif defined(__linux__)
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* task = readdir(tasks)) {
            // Besides "." and "..", each entry is a thread id, so skipping names that start with a
            // dot leaves only numbers.
            if (task->d_name[0] != '.') ids.insert(std::strtoul(task->d_name, nullptr, 10));
        }
        closedir(tasks);
    }
#endif
    return ids;
}

bool threads_listed() {
#if defined(_WIN32) || defined(__linux__)
    // When listing works, the calling thread is always in the set, so an empty set means it could
    // not be listed.
    return !process_threads().empty();
#else
    return false;
#endif
}

unsigned long this_thread_id() {
#if defined(_WIN32)
    return GetCurrentThreadId();
#elif defined(__linux__)
    return static_cast<unsigned long>(syscall(SYS_gettid));
#else
    return 0;
#endif
}

int open_descriptors() {
#if defined(_WIN32)
    // Wine reports no handles (0); asking handle by handle costs a server call each there.
    DWORD handles = 0;
    // A failed call and a zero count both give -1.
    return GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0 ? static_cast<int>(handles) : -1;
#else
    int count = 0;
#if defined(__linux__)
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (const dirent* fd = readdir(fds)) count += fd->d_name[0] != '.';
        closedir(fds);
        // The directory stream holds a descriptor of its own while it is read, so it is counted
        // once and taken off. For example, 0, 1 and 2 plus the stream's give 4 entries and a
        // result of 3.
        return count - 1;  // the folder's own
    }
#endif
    const long most = sysconf(_SC_OPEN_MAX);
    // Each descriptor below the limit is probed with fcntl. The limit is capped at 65536, which is
    // also used when sysconf gives no positive value.
    for (int fd = 0; fd < (most > 0 && most < 65536 ? most : 65536); ++fd) count += fcntl(fd, F_GETFD) != -1;
    return count;
#endif
}

const Baseline& baseline() {
    // The static is initialized once, at the first call. Later calls return that snapshot even if
    // the process has changed since.
    static const Baseline taken = [] {
        Baseline b;
        b.threads = process_threads();
        b.descriptors = open_descriptors();
        b.state = process_state();
        return b;
    }();
    return taken;
}

}  // namespace check
