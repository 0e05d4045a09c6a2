// A thread id reused while the registry takes an ended thread's number: the system gives the
// ended thread's id to a new thread A just as thread B, told that the id has ended, takes its
// number. A then takes the same number as its own (it is held under A's id), and unless B marked
// it as being taken before it asked, both use one heap, whose own list has no atomics: slots go
// out twice and writes land in the other thread's pairs. syscall() is replaced here so that the
// reuse falls inside that window every time. Linux only (thread ids from gettid, ended by tgkill).
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "generation_registry.h"

namespace {

thread_local long fake_id = 0;
constexpr long kReused = 999999;  // the id the system hands out again
std::atomic<int> phase{0};        // 1: its first holder has ended; 2: A may create; 3: A created

struct Pair {
    double x, y;
};
GenerationRegistry<Pair> registry;
std::atomic<long> wrong{0};

// One thread's creations: each pair must read back what this thread wrote, and delete once.
void churn(double mine) {
    for (int i = 0; i < 200000; ++i) {
        const double h = registry.create();
        registry.store(h, Pair{mine, static_cast<double>(i)});
        Pair p{};
        if (!registry.load(h, p) || p.x != mine) wrong.fetch_add(1, std::memory_order_relaxed);
        if (!registry.remove(h)) wrong.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

extern "C" long syscall(long number, ...) noexcept {
    va_list list;
    va_start(list, number);
    const long a = va_arg(list, long), b = va_arg(list, long), c = va_arg(list, long);
    va_end(list);
    static const auto real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
    if (number == SYS_gettid && fake_id != 0) return fake_id;
    if (number == SYS_tgkill && b == kReused) {
        if (phase.load() == 1) {  // B asks whether the id has ended: yes, and meanwhile A gets it
            phase.store(2);
            while (phase.load() != 3) std::this_thread::yield();
            errno = ESRCH;
            return -1;
        }
        return 0;  // A, of that id, is alive
    }
    return real(number, a, b, c);
}

int main() {
    std::thread([] {
        fake_id = kReused;
        registry.create();  // takes number 0, and ends holding it
    }).join();
    phase.store(1);
    std::thread a([] {
        fake_id = kReused;
        while (phase.load() != 2) std::this_thread::yield();
        registry.remove(registry.create());  // number 0, held under its own id
        phase.store(3);
        churn(1.0);
    });
    std::thread b([] {
        registry.remove(registry.create());  // looks for an ended holder: number 0's
        churn(2.0);
    });
    b.join();
    if (wrong.load() != 0) {
        // A may now wait for ever on a claim B's writes left set: end without it.
        std::printf("%ld wrong results: two live threads share one thread number\n", wrong.load());
        std::fflush(stdout);
        _exit(1);
    }
    a.join();
    std::printf("%s\n", wrong.load() == 0 ? "ok" : "wrong results on the thread that took its own number");
    return wrong.load() == 0 ? 0 : 1;
}
