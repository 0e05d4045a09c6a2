#include "child_process.h"

#include "host_loader.h"  // wide_from_utf8 on Windows
#include "time_limit.h"

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <unistd.h>
#endif

using check::Pace;
using check::Stall;

namespace {

std::string read_and_remove(const std::filesystem::path& path) {
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return text;
}

#if defined(_WIN32)
HANDLE inheritable_file(const std::filesystem::path& path, bool write) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

// Watches a child for progress (its output growing) and judges a stall (time_limit.h).
class ProgressWatch {
public:
    explicit ProgressWatch(double limit) : limit_(limit) {}

    // What the child has written so far and the CPU seconds it has used (negative if unknown).
    Stall judge(std::uintmax_t written, double cpu) {
        const auto now = Clock::now();
        if (!started_ || written != written_) {
            started_ = true;
            written_ = written;
            since_ = now;
            cpu_since_ = cpu;
            return Stall::None;
        }
        const Pace pace{std::chrono::duration<double>(now - since_).count(),
                        cpu < 0.0 || cpu_since_ < 0.0 ? -1.0 : cpu - cpu_since_};
        return stalled(pace, limit_);
    }

private:
    using Clock = std::chrono::steady_clock;
    double limit_;
    bool started_ = false;
    std::uintmax_t written_ = 0;
    Clock::time_point since_;
    double cpu_since_ = -1.0;
};

// How often the child's progress and CPU time are read.
constexpr auto kPacePeriod = std::chrono::milliseconds(50);

}  // namespace

#if defined(_WIN32)
// One argument as the C runtime's command-line parser reads it back: quotes around it, a quote
// escaped, and backslashes doubled only where a quote follows them.
std::wstring quoted_argument(const std::wstring& argument) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

#endif

std::string ChildRun::describe(double timeout_seconds) const {
    char text[160];
    switch (end) {
        case End::Exited: std::snprintf(text, sizeof text, "exited with status %lu", code); break;
        case End::TimedOut:
            std::snprintf(text, sizeof text, "did not return within %g s (killed%s)", timeout_seconds,
                          blocked ? ", waiting without using CPU time" : "");
            break;
        case End::NotStarted:
            // Seen under a user-mode emulator without binfmt_misc, which cannot start its program again.
            std::snprintf(text, sizeof text, "could not be started as a child process");
            break;
        case End::Crashed:
#if defined(_WIN32)
        {
            const char* what = code == 0xc0000005UL   ? "access violation"
                               : code == 0xc00000fdUL ? "stack overflow"
                               : code == 0xc0000094UL ? "integer division by zero"
                               : code == 0xc000001dUL ? "illegal instruction"
                               : code == 0xc0000409UL ? "fast fail (abort or a failed security check)"
                               : code == 0xe06d7363UL ? "an uncaught C++ exception"
                               : code == 0x20474343UL ? "an uncaught C++ exception"
                                                      : "an exception";
            if (code == 3) {
                std::snprintf(text, sizeof text, "crashed: aborted (status 3: abort(), or an uncaught C++ exception)");
            } else {
                std::snprintf(text, sizeof text, "crashed: exception 0x%08lx (%s)", code, what);
            }
        }
#else
            std::snprintf(text, sizeof text, "crashed: signal %lu (%s)", code, strsignal(static_cast<int>(code)));
#endif
            break;
    }
    return text;
}

std::filesystem::path scratch_file(const char* what) {
    static int counter = 0;
    std::error_code ignored;
    std::filesystem::path folder = std::filesystem::temp_directory_path(ignored);
#if defined(_WIN32)
    const unsigned long id = GetCurrentProcessId();
#else
    const unsigned long id = static_cast<unsigned long>(getpid());
#endif
    return folder / ("modhost_child_" + std::to_string(id) + "_" + std::to_string(++counter) + "_" + what);
}

#if defined(_WIN32)

std::string self_executable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            const std::u8string text = std::filesystem::path(path).u8string();
            return std::string(text.begin(), text.end());
        }
        path.resize(path.size() * 2);
    }
}

bool start_process(std::wstring& command, DWORD flags, STARTUPINFOW& startup, PROCESS_INFORMATION& process) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) Sleep(200);
        if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, &process))
            return true;
    }
    return false;
}

ChildRun run_child(const std::string& program, const std::vector<std::string>& arguments, double timeout_seconds,
                   const std::vector<std::pair<std::string, std::string>>&) {
    ChildRun run;
    const std::filesystem::path out_path = scratch_file("out"), err_path = scratch_file("err");
    HANDLE out = inheritable_file(out_path, true), err = inheritable_file(err_path, true);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    std::wstring command = quoted_argument(wide_from_utf8(program));
    for (const std::string& a : arguments) command += L" " + quoted_argument(wide_from_utf8(a));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const bool started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                         start_process(command, CREATE_NO_WINDOW, startup, process);
    for (HANDLE h : {in, out, err}) {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    if (started) {
        // Its output read through a handle of this process's own: the size a folder lists may lag.
        HANDLE written = inheritable_file(out_path, false);
        ProgressWatch watch(timeout_seconds);
        Stall stall = Stall::None;
        while (WaitForSingleObject(process.hProcess, static_cast<DWORD>(kPacePeriod.count())) == WAIT_TIMEOUT) {
            LARGE_INTEGER size{};
            if (written == INVALID_HANDLE_VALUE || !GetFileSizeEx(written, &size)) size.QuadPart = 0;
            FILETIME created, ended, kernel, user;
            double cpu = -1.0;
            if (GetProcessTimes(process.hProcess, &created, &ended, &kernel, &user)) {
                const auto ticks = [](const FILETIME& t) {
                    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
                };
                cpu = static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
                // None at all, even for starting: not counted for this process (some versions of
                // Wine count only a process's own), so wall time alone decides.
                if (ticks(kernel) + ticks(user) == 0) cpu = -1.0;
            }
            stall = watch.judge(static_cast<std::uintmax_t>(size.QuadPart), cpu);
            if (stall != Stall::None) break;
        }
        if (written != INVALID_HANDLE_VALUE) CloseHandle(written);
        if (stall != Stall::None) {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, INFINITE);
            run.end = ChildRun::End::TimedOut;
            run.blocked = stall == Stall::Blocked;
        } else {
            DWORD code = 0;
            GetExitCodeProcess(process.hProcess, &code);
            run.code = code;
            // An NTSTATUS error code (0xC...), the C++ runtime's own exception codes, or 3, the
            // status abort() ends a program with (an uncaught C++ exception ends there too).
            run.end = (code >= 0xc0000000UL || code == 0xe06d7363UL || code == 0x20474343UL || code == 3)
                          ? ChildRun::End::Crashed
                          : ChildRun::End::Exited;
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    run.out = read_and_remove(out_path);
    run.err = read_and_remove(err_path);
    return run;
}

#else

std::string self_executable() {
    std::vector<char> path(4096);
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string("modhost");
}

// The CPU seconds a child has used, every thread (Linux: /proc/PID/stat, its fields 14 and 15
// in clock ticks), or negative.
double cpu_seconds_of(pid_t child) {
    std::ifstream in("/proc/" + std::to_string(child) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return -1.0;
    const std::size_t close = stat.rfind(')');  // the program's name, in parentheses, may hold spaces
    if (close == std::string::npos) return -1.0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    return fields && ticks > 0 ? static_cast<double>(user + system) / static_cast<double>(ticks) : -1.0;
}

ChildRun run_child(const std::string& program, const std::vector<std::string>& arguments, double timeout_seconds,
                   const std::vector<std::pair<std::string, std::string>>& environment) {
    ChildRun run;
    const std::filesystem::path out_path = scratch_file("out"), err_path = scratch_file("err");
    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);  // nothing buffered here is written twice by the child
    [[maybe_unused]] const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
#if defined(__linux__)
        // Killed with modhost (this thread is its main thread): a check killed from outside, by a
        // CI's time limit or a user's kill -9, leaves no hanging child behind. Asked again if
        // modhost died before the request was made.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
#endif
        // In the child only what is safe after fork: descriptors, the environment, exec.
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        setpgid(0, 0);  // a group of its own, so that a hang is killed with every thread and child
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);  // a crash is a finding, not a core file
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (child > 0) {
        ProgressWatch watch(timeout_seconds);
        auto next_look = std::chrono::steady_clock::now();
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(child, &status, WNOHANG);
            if (done == child) break;
            if (done < 0) {
                status = -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= next_look) {
                next_look += kPacePeriod;
                std::error_code unknown;
                const std::uintmax_t written = std::filesystem::file_size(out_path, unknown);
                const Stall stall = watch.judge(unknown ? 0 : written, cpu_seconds_of(child));
                if (stall != Stall::None) {
                    kill(-child, SIGKILL);
                    kill(child, SIGKILL);
                    waitpid(child, &status, 0);
                    run.end = ChildRun::End::TimedOut;
                    run.blocked = stall == Stall::Blocked;
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (run.end != ChildRun::End::TimedOut) {
            if (WIFEXITED(status)) {
                run.end = WEXITSTATUS(status) == 127 ? ChildRun::End::NotStarted : ChildRun::End::Exited;
                run.code = static_cast<unsigned long>(WEXITSTATUS(status));
            } else if (WIFSIGNALED(status)) {
                run.end = ChildRun::End::Crashed;
                run.code = static_cast<unsigned long>(WTERMSIG(status));
            }
        }
    }
    run.out = read_and_remove(out_path);
    run.err = read_and_remove(err_path);
    return run;
}

#endif
