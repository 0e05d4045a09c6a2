// Once every slot is made, thread A runs dry and takes an ended thread E's own list while it holds
// E's number; a signal handler on A, arriving inside that take (the test build's pause there), runs
// dry too, and must not take the same list by the other road (the live owner's flag and barrier):
// two takers of one list hand its slots out twice. The test build's pause reads the clock below,
// whose first read while armed raises the signal, so the handler comes at that very point.
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <pthread.h>
static std::atomic<bool> armed{false};
// The test build's pause reads this clock: the first read while armed raises the signal.
namespace std::chrono { inline namespace _V2 {
steady_clock::time_point steady_clock::now() noexcept {
    if (armed.exchange(false)) pthread_kill(pthread_self(), SIGUSR1);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return time_point(duration(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}
}}
#include "generation_registry.h"
#include <cstdio>
#include <cstdint>
#include <thread>

static GenerationRegistry<std::uint64_t> reg;
static double from_handler = 0;
static void on_signal(int) { from_handler = reg.create(); }

int main() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGUSR1, &sa, nullptr);
    std::atomic<int> stage{0};
    double from_a = 0;
    std::thread a([&] {
        for (int i = 0; i < 512; ++i) reg.create();  // one run: its own list empty
        stage = 1;
        while (stage.load() != 2) {}
        armed = true;
        from_a = reg.create();
    });
    while (stage.load() != 1) {}
    for (int i = 0; i < 512 * 6; ++i) reg.create();   // six runs
    std::thread([] { reg.create(); }).join();         // the last run: 511 slots left on an ended thread's list
    stage = 2;
    a.join();
    const auto slot = [](double h) { return static_cast<std::uint64_t>(h) & 0xffffff; };
    std::uint64_t v;
    std::printf("A: %.0f (slot %llu, live %d)  handler: %.0f (slot %llu, live %d)\n", from_a,
                (unsigned long long)slot(from_a), reg.load(from_a, v), from_handler,
                (unsigned long long)slot(from_handler), reg.load(from_handler, v));
    const bool same = from_a != 0 && from_handler != 0 && slot(from_a) == slot(from_handler);
    std::puts(same ? "ONE SLOT HANDED OUT TWICE" : "distinct");
    return same ? 1 : 0;
}
