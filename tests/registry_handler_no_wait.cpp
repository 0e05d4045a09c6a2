// A thread with no thread number takes the shared heap's lock and finds no slot while another thread
// C takes its list of remote frees (a pause in the test build keeps that take under way); a signal
// handler on C then creates through the shared heap. Neither may wait for the other for ever: the
// thread holding the shared lock does not wait for takes under way. Bounded by CPU time (the
// registry's waits spin): 10 s of it is a failure, however long a busy machine takes to get there.
#include "generation_registry.h"
#include <pthread.h>
#include <signal.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdint>
#include <thread>
#include <vector>

static GenerationRegistry<std::uint64_t> reg;
static std::atomic<int> c_ready{0}, go{0}, c_done{0}, b_done{0}, in_handler{0};
static std::vector<double> handed;

static void on_signal(int) { in_handler = 1; reg.create(); in_handler = 2; }

int main() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGUSR1, &sa, nullptr);
    std::vector<double> mine;
    for (int i = 0; i < 512 * 5; ++i) mine.push_back(reg.create());
    std::thread c([] {
        for (int i = 0; i < 1536; ++i) {
            const double h = reg.create();
            if (h == 0.0) { std::puts("C: 0.0"); std::exit(2); }
            if (i < 1100) handed.push_back(h);
        }
        c_ready = 1;
        while (go.load() == 0) {}
        reg.create();  // runs dry: takes its 1100 remote frees, cut into batches (a pause in a test build)
        c_done = 1;
    });
    while (c_ready.load() == 0) {}
    for (double h : handed) reg.remove(h);  // onto C's list of remote frees
    go = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::thread b([] { reg.create(); b_done = 1; });  // no thread number left: the shared heap
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pthread_kill(c.native_handle(), SIGUSR1);
    const std::clock_t start = std::clock();  // the process's CPU time, every thread's
    while (!(c_done && b_done) && std::clock() - start < 10 * CLOCKS_PER_SEC) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("after the wait: C done %d, B done %d, handler state %d\n", c_done.load(), b_done.load(), in_handler.load());
    if (!(c_done && b_done)) { std::puts("HANG"); std::fflush(stdout); std::_Exit(1); }
    c.join(); b.join();
    return 0;
}
