// A fork while another thread holds the block lock: the child, where that thread does not exist,
// must still add a block (a forked child frees the registry's locks). Its alarm turns a hang into a
// failure.
#include <atomic>
#include <cstring>
#include <thread>
#include <chrono>
static std::atomic<bool> armed{false};
static void hook(const char* point) {
    if (armed.load() && std::strcmp(point, "block lock") == 0) {
        armed = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // holds the block lock meanwhile
    }
}
#define DBLKIT_REGISTRY_HOOK(point) hook(point)
#include "generation_registry.h"
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdint>

static GenerationRegistry<std::uint64_t> reg;

int main() {
    for (int i = 0; i < 4096; ++i) reg.create();  // block 0 used up, this thread's list empty
    std::thread x([] { armed = true; reg.create(); });  // its heap is made under the block lock
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);
        const double h = reg.create();  // needs block 1
        std::printf("child: created %.0f\n", h);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    x.join();
    std::printf("child %s\n", WIFSIGNALED(status) ? "killed by its 30 s alarm: it hung in create()" : "returned");
    return WIFSIGNALED(status) ? 1 : 0;
}
