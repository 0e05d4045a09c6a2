// The registry's thread numbers with many threads holding one: a thread's first creation asks the
// system about ended threads (one tgkill each) a bounded number of times on average, not once per
// thread that holds a number, and the numbers of threads that ended are taken back, so that the
// numbers (each with its own run of fresh slots) stay within twice the threads holding one at
// once. syscall() is replaced here to count the questions. Linux only (tgkill).
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "generation_registry.h"

namespace {

std::atomic<long> questions{0};  // tgkill calls: "has this thread ended?"

struct Pair {
    double x, y;
};
GenerationRegistry<Pair> registry;

constexpr int kHolders = 256;     // threads that keep their numbers to the end
constexpr int kNewThreads = 600;  // then started one after another, each ending before the next
constexpr std::uint64_t kRun = 512, kSlotMask = (std::uint64_t{1} << 24) - 1;

std::uint64_t slot(double h) { return static_cast<std::uint64_t>(h) & kSlotMask; }

}  // namespace

extern "C" long syscall(long number, ...) noexcept {
    va_list list;
    va_start(list, number);
    const long a = va_arg(list, long), b = va_arg(list, long), c = va_arg(list, long);
    va_end(list);
    static const auto real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
    if (number == SYS_tgkill) questions.fetch_add(1, std::memory_order_relaxed);
    return real(number, a, b, c);
}

int main() {
    int failures = 0;
    std::atomic<bool> release{false};
    std::atomic<int> made{0};
    std::atomic<std::uint64_t> highest{0};
    auto note = [&](double h) {
        std::uint64_t seen = highest.load();
        while (slot(h) > seen && !highest.compare_exchange_weak(seen, slot(h))) {}
    };
    // Holders started together: each takes a number (none has ended, so each is new).
    std::vector<std::thread> holders;
    for (int t = 0; t < kHolders; ++t) {
        holders.emplace_back([&] {
            const double h = registry.create();
            note(h);
            made.fetch_add(1);
            while (!release.load()) release.wait(false);
            registry.remove(h);
        });
    }
    while (made.load() < kHolders) std::this_thread::yield();
    const long asked_by_holders = questions.exchange(0);
    // Threads that start and end one after another beside them, as a pool replaces its threads.
    for (int t = 0; t < kNewThreads; ++t) {
        std::thread([&] {
            const double h = registry.create();
            note(h);
            registry.remove(h);
        }).join();
    }
    const long asked = questions.load();
    release.store(true);
    release.notify_all();
    for (std::thread& t : holders) t.join();

    // A sweep asks about every number, at most 2 * (live + 1); it comes once per (threads found
    // alive) new threads. So at most 2 questions per new thread, and one sweep more.
    const long most = 2L * kNewThreads + 2L * (kHolders + 1) * 2;
    if (asked > most) {
        std::printf("%d new threads beside %d holders asked the system %ld times (at most %ld)\n", kNewThreads, kHolders,
                    asked, most);
        ++failures;
    }
    const long most_holders = 2L * kHolders + 2L * 2 * kHolders;  // holders: sweeps at 1, 2, 4 ... numbers
    if (asked_by_holders > most_holders) {
        std::printf("%d holders started together asked the system %ld times (at most %ld)\n", kHolders, asked_by_holders,
                    most_holders);
        ++failures;
    }
    // Each new number takes a run of fresh slots at its first creation; a number taken back does not.
    const std::uint64_t numbers_most = 2 * (kHolders + 1) + 1;
    if (highest.load() >= (numbers_most + 1) * kRun) {
        std::printf("slots up to %llu: more than %llu thread numbers for %d threads at once\n",
                    static_cast<unsigned long long>(highest.load()), static_cast<unsigned long long>(numbers_most),
                    kHolders + 1);
        ++failures;
    }
    std::printf("%s: %ld questions for %d new threads, %ld for %d holders; highest slot %llu\n",
                failures == 0 ? "ok" : "FAILED", asked, kNewThreads, asked_by_holders, kHolders,
                static_cast<unsigned long long>(highest.load()));
    return failures == 0 ? 0 : 1;
}
