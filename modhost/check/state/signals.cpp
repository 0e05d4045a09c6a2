// Signals: each signal's disposition (the C runtime's handlers, the unhandled-exception filter
// and the error mode on Windows), and the calling thread's signal mask (POSIX).
#include <csignal>
#include <cstdint>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <cstring>
#endif

#include "state/parts.h"

namespace check::state {

#if defined(_WIN32)
void add_signal_dispositions(ProcessState& state) {
    // The C runtime's handlers: read by setting the default and putting the old one back.
    const std::pair<int, const char*> signals[] = {{SIGINT, "SIGINT"},   {SIGILL, "SIGILL"},   {SIGFPE, "SIGFPE"},
                                                   {SIGSEGV, "SIGSEGV"}, {SIGTERM, "SIGTERM"}, {SIGBREAK, "SIGBREAK"},
                                                   {SIGABRT, "SIGABRT"}};
    for (const auto& [number, name] : signals) {
        const auto handler = std::signal(number, SIG_DFL);
        if (handler == SIG_ERR) continue;
        std::signal(number, handler);
        const std::string value = handler == SIG_DFL   ? "the default"
                                  : handler == SIG_IGN ? "ignored"
                                                       : "a handler at " + hex(reinterpret_cast<std::uintptr_t>(handler));
        state.add(std::string("the disposition of ") + name, value);
    }
    const LPTOP_LEVEL_EXCEPTION_FILTER filter = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(filter);
    state.add("the unhandled-exception filter", filter ? hex(reinterpret_cast<std::uintptr_t>(filter)) : "none");
    state.add("the error mode (SetErrorMode)", hex(GetErrorMode()));
}

void add_signal_mask(ProcessState&) {}  // no signal mask
#else
namespace {

std::string signal_name(int number) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
    if (const char* abbreviation = sigabbrev_np(number)) return std::string("SIG").append(abbreviation);
#endif
    return "signal " + std::to_string(number);
}

// The signals in `set`, by name, or empty.
std::string members(const sigset_t& set) {
    std::string list;
    for (int number = 1; number < NSIG; ++number) {
        if (sigismember(&set, number) == 1) list.append(list.empty() ? "" : ", ").append(signal_name(number));
    }
    return list;
}

}  // namespace

void add_signal_dispositions(ProcessState& state) {
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction action {};
        if (sigaction(number, nullptr, &action) != 0) continue;  // kept by the C library
        const bool info = (action.sa_flags & SA_SIGINFO) != 0;
        const auto address = info ? reinterpret_cast<std::uintptr_t>(action.sa_sigaction)
                                  : reinterpret_cast<std::uintptr_t>(action.sa_handler);
        std::string value = !info && action.sa_handler == SIG_DFL   ? "the default"
                            : !info && action.sa_handler == SIG_IGN ? "ignored"
                                                                    : "a handler at " + hex(address);
        value += ", flags " + hex(static_cast<unsigned>(action.sa_flags));
        if (const std::string blocked = members(action.sa_mask); !blocked.empty()) value += ", blocking " + blocked;
        state.add("the disposition of " + signal_name(number), value);
    }
}

// The mask of the calling thread, the one that calls the module: a host's other threads keep
// their own, and a thread it starts later inherits this one.
void add_signal_mask(ProcessState& state) {
    sigset_t mask;
    sigemptyset(&mask);
    if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) return;
    const std::string blocked = members(mask);
    state.add("the signal mask", blocked.empty() ? "none" : blocked + " blocked");
}
#endif

}  // namespace check::state
