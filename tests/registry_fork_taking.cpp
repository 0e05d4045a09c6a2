// A fork while another thread takes an ended thread's own list (every slot made, none free
// elsewhere), between the list's count and its top: in the child, where the taker does not exist
// and its take never ends, the list's number must be free again and the list usable, with its
// count, so that a new thread of the child gets that number and creates from the list (with no
// new thread number), and once it has ended, another takes the rest. The fork is made from the
// registry's test point inside the take, so the verdict does not depend on the machine's load.
// Its alarm turns a hang into a failure.
#include <atomic>
#include <cstring>

namespace {
std::atomic<bool> armed{false};
std::atomic<int> verdict{-1};
void fork_here();

void hook(const char* point) {
    if (armed.load() && std::strcmp(point, "taking") == 0) {
        armed = false;
        fork_here();
    }
}
}  // namespace

#define DBLKIT_REGISTRY_HOOK(point) hook(point)
#include "generation_registry.h"
#include <sys/wait.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

static GenerationRegistry<std::uint64_t> reg;  // 4096 slots (DBLKIT_REGISTRY_TEST_SLOT_BITS)

// The count of thread numbers handed out, which only a test reads.
struct DBLKIT_REGISTRY_HIDDEN Numbers : GenerationRegistryBase {
    static std::uint32_t used() { return numbers_used(); }
};

namespace {
void fork_here() {
    const pid_t child = fork();
    if (child == 0) {
        double made = 0.0;
        std::thread([&] { made = reg.create(); }).join();
        const std::uint32_t numbers = Numbers::used();
        // That thread has ended: this one (inside its own list, so through the shared heap)
        // takes the rest of the list, as long as its count says.
        const double more = reg.create();
        std::printf("child: created %.0f, %u thread numbers; then %.0f from the ended thread's list\n", made, numbers, more);
        std::fflush(stdout);
        _exit(made != 0.0 && numbers == 2 && more != 0.0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    verdict = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
}  // namespace

int main() {
    alarm(30);
    std::atomic<bool> made{false}, ended{false};
    // Number 0: one run made, its own list empty.
    std::thread taker([&] {
        for (int i = 0; i < 512; ++i) reg.create();
        made = true;
        while (!ended.load()) std::this_thread::yield();
        armed = true;
        reg.create();  // takes number 1's own list: the fork comes inside
    });
    // Number 1: the rest of the slots made, 1000 of them deleted to its own list, and it ends.
    while (!made.load()) std::this_thread::yield();
    std::thread([] {
        std::vector<double> handles(4096 - 512);
        for (double& h : handles) h = reg.create();
        for (std::size_t i = 0; i < 1000; ++i) reg.remove(handles[i]);
    }).join();
    ended = true;
    taker.join();
    std::printf("%s\n", verdict.load() == 0    ? "child created from the taken list"
                         : verdict.load() < 0 ? "no fork: the take did not come"
                                              : "child failed (see its line above)");
    return verdict.load() == 0 ? 0 : 1;
}
