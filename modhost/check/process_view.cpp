#include "process_view.h"

#include <cfenv>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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
    if (VirtualQuery(const_cast<const char*>(&here), &region, sizeof region) == sizeof region) {
        range.low = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
        range.high = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    }
#elif defined(__linux__)
    pthread_attr_t attributes;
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
            if (task->d_name[0] != '.') ids.insert(std::strtoul(task->d_name, nullptr, 10));
        }
        closedir(tasks);
    }
#endif
    return ids;
}

bool threads_listed() {
#if defined(_WIN32) || defined(__linux__)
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
    return GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0 ? static_cast<int>(handles) : -1;
#else
    int count = 0;
#if defined(__linux__)
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (const dirent* fd = readdir(fds)) count += fd->d_name[0] != '.';
        closedir(fds);
        return count - 1;  // the folder's own
    }
#endif
    const long most = sysconf(_SC_OPEN_MAX);
    for (int fd = 0; fd < (most > 0 && most < 65536 ? most : 65536); ++fd) count += fcntl(fd, F_GETFD) != -1;
    return count;
#endif
}

namespace {

std::string quoted(const std::string& text) { return std::string(1, '"').append(text).append(1, '"'); }

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// ---- the floating-point environment ---------------------------------------------------------------

// The exceptions that trap: those whose bit in `enabled` is set, in the order the x86 and AArch64
// registers give them (invalid, denormal, divide-by-zero, overflow, underflow, inexact).
std::string traps(const bool (&enabled)[6]) {
    static const char* const names[] = {"invalid", "denormal", "divide-by-zero", "overflow", "underflow", "inexact"};
    std::string list;
    for (int i = 0; i < 6; ++i) {
        if (enabled[i]) list += (list.empty() ? "" : ", ") + std::string(names[i]);
    }
    return list.empty() ? "none" : list;
}

[[maybe_unused]] const char* rounding(unsigned code, bool arm) {
    static const char* const x86[] = {"to nearest", "downward", "upward", "toward zero"};
    static const char* const aarch64[] = {"to nearest", "upward", "downward", "toward zero"};
    return (arm ? aarch64 : x86)[code & 3];
}

void add_floating_point(ProcessState& state) {
    auto add = [&](const std::string& part, const std::string& value) {
        state.parts.emplace_back("the floating-point " + part, value);
    };
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    unsigned mxcsr = 0;
    unsigned short x87 = 0;
    __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
    __asm__ __volatile__("fnstcw %0" : "=m"(x87));
    // The exception flags (MXCSR bits 0-5) are sticky results of arithmetic, not settings.
    add("rounding mode (SSE, MXCSR)", rounding(mxcsr >> 13, false));
    add("flush-to-zero (SSE, MXCSR)", mxcsr & 0x8000 ? "on" : "off");
    add("denormals-are-zero (SSE, MXCSR)", mxcsr & 0x40 ? "on" : "off");
    const bool sse_traps[6] = {!(mxcsr & 0x80), !(mxcsr & 0x100), !(mxcsr & 0x200), !(mxcsr & 0x400), !(mxcsr & 0x800), !(mxcsr & 0x1000)};
    add("exceptions that trap (SSE, MXCSR)", traps(sse_traps));
    static const char* const precision[] = {"24 bits", "reserved", "53 bits", "64 bits"};
    add("rounding mode (x87)", rounding(x87 >> 10, false));
    add("precision (x87)", precision[(x87 >> 8) & 3]);
    const bool x87_traps[6] = {!(x87 & 1), !(x87 & 2), !(x87 & 4), !(x87 & 8), !(x87 & 16), !(x87 & 32)};
    add("exceptions that trap (x87)", traps(x87_traps));
#elif defined(__GNUC__) && defined(__aarch64__)
    std::uint64_t fpcr = 0;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    add("rounding mode (FPCR)", rounding(static_cast<unsigned>(fpcr >> 22), true));
    add("flush-to-zero (FPCR)", fpcr & (1u << 24) ? "on" : "off");
    add("default NaN (FPCR)", fpcr & (1u << 25) ? "on" : "off");
    const bool fpcr_traps[6] = {(fpcr & (1u << 8)) != 0,  (fpcr & (1u << 15)) != 0, (fpcr & (1u << 9)) != 0,
                                (fpcr & (1u << 10)) != 0, (fpcr & (1u << 11)) != 0, (fpcr & (1u << 12)) != 0};
    add("exceptions that trap (FPCR)", traps(fpcr_traps));
    add("other FPCR bits", hex(fpcr & ~std::uint64_t{0x03c09f00}));
#else
    add("rounding mode", std::to_string(std::fegetround()));
#if defined(__GLIBC__)
    add("exceptions that trap", hex(static_cast<unsigned>(fegetexcept())));
#endif
#endif
}

// ---- signals --------------------------------------------------------------------------------------

#if defined(_WIN32)
void add_signals(ProcessState& state) {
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
        state.parts.emplace_back(std::string("the disposition of ") + name, value);
    }
    const LPTOP_LEVEL_EXCEPTION_FILTER filter = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(filter);
    state.parts.emplace_back("the unhandled-exception filter", filter ? hex(reinterpret_cast<std::uintptr_t>(filter)) : "none");
    state.parts.emplace_back("the error mode (SetErrorMode)", hex(GetErrorMode()));
}
#else
void add_signals(ProcessState& state) {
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
        std::string blocked;
        for (int other = 1; other < NSIG; ++other) {
            if (sigismember(&action.sa_mask, other) == 1) blocked.append(" ").append(std::to_string(other));
        }
        if (!blocked.empty()) value += ", blocking" + blocked;
        std::string name = "signal " + std::to_string(number);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
        if (const char* abbreviation = sigabbrev_np(number)) name = std::string("SIG").append(abbreviation);
#endif
        state.parts.emplace_back("the disposition of " + name, value);
    }
}
#endif

// ---- the rest -------------------------------------------------------------------------------------

void add_streams(ProcessState& state) {
    static const char* const names[] = {"standard input", "standard output", "standard error"};
    for (int fd = 0; fd < 3; ++fd) {
#if defined(_WIN32)
        if (_get_osfhandle(fd) == -1) continue;
        const int mode = _setmode(fd, _O_BINARY);  // read by setting one and putting it back
        if (mode == -1) continue;
        _setmode(fd, mode);
        const std::string value = mode == _O_TEXT ? "text" : mode == _O_BINARY ? "binary" : hex(static_cast<unsigned>(mode));
        state.parts.emplace_back(std::string("the mode of ") + names[fd], value);
#else
        const int flags = fcntl(fd, F_GETFL);
        if (flags == -1) continue;
        std::string value = hex(static_cast<unsigned>(flags));
        if (flags & (O_NONBLOCK | O_APPEND)) {
            value += (flags & O_NONBLOCK) ? " (non-blocking" : " (";
            value += (flags & O_APPEND) ? std::string(flags & O_NONBLOCK ? ", " : "") + "append)" : ")";
        }
        state.parts.emplace_back(std::string("the file status flags of ") + names[fd], value);
#endif
    }
}

}  // namespace

ProcessState process_state() {
    ProcessState state;
    add_signals(state);
    add_floating_point(state);
    const char* locale = std::setlocale(LC_ALL, nullptr);
    state.parts.emplace_back("the C locale", locale ? quoted(locale) : "unknown");
    std::error_code error;
    const std::u8string folder = std::filesystem::current_path(error).u8string();
    state.parts.emplace_back("the working directory", error ? "unknown" : quoted(std::string(folder.begin(), folder.end())));
#if !defined(_WIN32)
    const mode_t mask = umask(0);  // read by setting one and putting it back
    umask(mask);
    char octal[16];
    std::snprintf(octal, sizeof octal, "0%03o", static_cast<unsigned>(mask));
    state.parts.emplace_back("the umask", octal);
#endif
    add_streams(state);
    return state;
}

std::vector<std::string> differences(const ProcessState& before, const ProcessState& now) {
    std::vector<std::string> found;
    for (const auto& [part, value] : now.parts) {
        std::string was = "not there";
        for (const auto& [old_part, old_value] : before.parts) {
            if (old_part == part) was = old_value;
        }
        if (was != value) found.push_back(part + ": " + value + " (was " + was + ")");
    }
    return found;
}

const Baseline& baseline() {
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
