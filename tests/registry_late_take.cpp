// A take of a list of remote frees that starts just after a creation read that none was under
// way: the creation's looks then find that list emptied and the depot not yet filled, and it
// must look again rather than add a block for slots that are only in flight. The registry's
// test points hold each thread at the exact point (the creator after its first read of the
// takes, the taker inside its walk until the creator has looked everywhere), so the verdict
// does not depend on the machine's load. Its alarm turns a hang into a failure.
#include <atomic>
#include <cstring>
#include <thread>

namespace {
std::atomic<int> stage{0};
thread_local bool creator = false;

void wait_for(int s) {
    while (stage.load() < s) std::this_thread::yield();
}

void hook(const char* point) {
    if (creator && stage.load() == 1 && std::strcmp(point, "looks") == 0) {
        stage = 2;  // the takes read: now the other thread takes its list
        wait_for(3);
    } else if (!creator && stage.load() == 2 && std::strcmp(point, "walk") == 0) {
        stage = 3;  // the list taken, none of it in the depot yet
        wait_for(4);
    } else if (creator && stage.load() == 3 && std::strcmp(point, "looked") == 0) {
        stage = 4;  // every place looked at, nothing found
    }
}
}  // namespace

#define DBLKIT_REGISTRY_HOOK(point) hook(point)
#include "generation_registry.h"
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <vector>

static GenerationRegistry<std::uint64_t> reg;

int main() {
    alarm(30);
    // This thread makes one block's worth (block 0, every run in its heap); another thread
    // deletes them all, so they wait on this thread's list of remote frees, and no slot is free
    // anywhere else.
    constexpr int kBlock = 4096;
    std::vector<double> handles(kBlock);
    for (double& h : handles) h = reg.create();
    std::thread([&] {
        for (double h : handles) reg.remove(h);
    }).join();

    double made = 0.0;
    std::thread c([&] {
        creator = true;
        stage = 1;
        made = reg.create();  // its list empty: it must wait for this thread's take, not add block 1
    });
    wait_for(2);
    const double mine = reg.create();  // takes its list of remote frees whole
    c.join();
    const auto slot = static_cast<std::uint64_t>(made) & ((std::uint64_t{1} << 24) - 1);
    std::printf("taker's slot %llu, creator's slot %llu\n",
                static_cast<unsigned long long>(static_cast<std::uint64_t>(mine) & ((std::uint64_t{1} << 24) - 1)),
                static_cast<unsigned long long>(slot));
    if (made == 0.0 || mine == 0.0 || slot >= kBlock) {
        std::printf("the creator added a block while a take held %d free slots\n", kBlock - 1);
        return 1;
    }
    return 0;
}
