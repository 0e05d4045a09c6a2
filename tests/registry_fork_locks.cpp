// A fork while another thread holds the block lock: the child, where that thread does not exist,
// must still add a block (a forked child frees the registry's locks). The fork waits until that
// thread holds the lock, and the thread keeps it until the fork is done, however busy the machine.
// A limit on the child's CPU time turns a hang (a spin on the lock) into a failure.
#include <atomic>
#include <cstring>
#include <thread>
static std::atomic<bool> armed{false}, holding{false}, forked{false};
static void hook(const char* point) {
    if (armed.load() && std::strcmp(point, "block lock") == 0) {
        armed = false;
        holding = true;
        while (!forked.load()) std::this_thread::yield();  // holds the block lock meanwhile
    }
}
#define DBLKIT_REGISTRY_HOOK(point) hook(point)
#include "generation_registry.h"
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdint>

static GenerationRegistry<std::uint64_t> reg;

int main() {
    for (int i = 0; i < 4096; ++i) reg.create();  // block 0 used up, this thread's list empty
    std::thread x([] { armed = true; reg.create(); });  // its heap is made under the block lock
    while (!holding.load()) std::this_thread::yield();
    const pid_t child = fork();
    if (child == 0) {
        const itimerval limit{{0, 0}, {10, 0}};  // CPU seconds, which a busy machine does not use up
        setitimer(ITIMER_PROF, &limit, nullptr);
        const double h = reg.create();  // needs block 1
        std::printf("child: created %.0f\n", h);
        _exit(0);
    }
    forked = true;
    int status = 0;
    waitpid(child, &status, 0);
    x.join();
    std::printf("child %s\n", WIFSIGNALED(status) ? "killed after 10 s of CPU time: it hung in create()" : "returned");
    return WIFSIGNALED(status) ? 1 : 0;
}
