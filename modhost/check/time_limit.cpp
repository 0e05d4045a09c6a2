#include "time_limit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace check {

Stall stalled(const Pace& pace, double limit) {
    if (pace.cpu < 0.0) return pace.wall >= limit ? Stall::Spinning : Stall::None;
    if (pace.cpu >= limit && pace.wall >= limit) return Stall::Spinning;
    if (pace.wall >= 3.0 * limit && pace.cpu < 0.0025 * pace.wall + 0.02) return Stall::Blocked;
    if (pace.wall >= 30.0 * limit) return Stall::Spinning;
    return Stall::None;
}

double own_cpu_seconds() {
#if defined(_WIN32)
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return -1.0;
    const auto ticks = [](const FILETIME& t) { return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
#else
    rusage used{};
    if (getrusage(RUSAGE_SELF, &used) != 0) return -1.0;
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(used.ru_utime) + seconds(used.ru_stime);
#endif
}

namespace {

// The step under way, as the watchdog sees it. A fixed buffer: naming a step allocates nothing,
// so that the checks that watch this process's allocations see none of it.
struct Watch {
    std::atomic<bool> on{false};
    std::atomic<unsigned long> steps{0};  // begun so far: a change is progress
    std::atomic<bool> in_step{false};
    std::atomic_flag busy;  // guards `what`: held for a copy at most (a std::mutex is not constant-initialized everywhere)
    char what[256] = {};
};

// Holds a Watch's `what` while it is written or read.
class Hold {
public:
    explicit Hold(std::atomic_flag& flag) : flag_(flag) {
        while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~Hold() { flag_.clear(std::memory_order_release); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    std::atomic_flag& flag_;
};

// Constant-initialized and with nothing to destroy: naming a step never allocates, and the
// watchdog may run on while the process exits.
constinit Watch watched;

Watch& watch() { return watched; }

void write_error(const char* text) {
#if defined(_WIN32)
    _write(2, text, static_cast<unsigned>(std::strlen(text)));
#else
    const ssize_t ignored = write(2, text, std::strlen(text));
    (void)ignored;
#endif
}

void run_watchdog(double limit, int status) {
    Watch& w = watch();
    using Clock = std::chrono::steady_clock;
    unsigned long seen = w.steps.load();
    auto since = Clock::now();
    double cpu_since = own_cpu_seconds();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const unsigned long now_steps = w.steps.load();
        if (now_steps != seen || !w.in_step.load()) {
            seen = now_steps;
            since = Clock::now();
            cpu_since = own_cpu_seconds();
            continue;
        }
        const double cpu = own_cpu_seconds();
        const Pace pace{std::chrono::duration<double>(Clock::now() - since).count(),
                        cpu < 0.0 || cpu_since < 0.0 ? -1.0 : cpu - cpu_since};
        const Stall stall = stalled(pace, limit);
        if (stall == Stall::None) continue;
        char message[400];
        {
            const Hold hold(w.busy);
            std::snprintf(message, sizeof message, "modhost: did not return within %g s (stopped%s) in %s\n", limit,
                          stall == Stall::Blocked ? ", waiting without using CPU time" : "", w.what);
        }
        write_error(message);
        std::_Exit(status);
    }
}

}  // namespace

void start_time_limit(double limit, int status) {
    Watch& w = watch();
    if (w.on.exchange(true)) return;
    std::thread(run_watchdog, limit, status).detach();
}

void step_begins(const std::string& what) {
    Watch& w = watch();
    if (!w.on.load(std::memory_order_relaxed)) return;
    {
        const Hold hold(w.busy);
        const std::size_t n = std::min(what.size(), sizeof w.what - 1);
        std::memcpy(w.what, what.data(), n);
        w.what[n] = '\0';
    }
    w.in_step.store(true);
    w.steps.fetch_add(1);
}

void step_ends() {
    Watch& w = watch();
    if (w.on.load(std::memory_order_relaxed)) w.in_step.store(false);
}

}  // namespace check
