// The registry of objects that own resources (common/owned_registry.h), in a module of its own
// (tests/owned_probe.cpp) loaded by path: a delete while other threads use the object, stale and
// made-up handles, and the objects a host leaves at unload.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "kit_test.h"
#include "owned_probe.h"
#include "stress_threads.h"

namespace {

struct OwnedExports {
#define KIT_OWNED_POINTER(result, name, parameters, signature) result(DBLKIT_CALL* name) parameters = nullptr;
    OWNED_PROBE_EXPORTS(KIT_OWNED_POINTER)
#undef KIT_OWNED_POINTER
    bool bind(HostModule& module) {
#define KIT_OWNED_BIND(result, name, parameters, signature) \
    name = module.function<result(DBLKIT_CALL*) parameters>(#name);  \
    if (name == nullptr) return false;
        OWNED_PROBE_EXPORTS(KIT_OWNED_BIND)
#undef KIT_OWNED_BIND
        return true;
    }
};

enum Count { kMade = 0, kDestroyed = 1, kFaults = 2, kHolding = 3 };

class OwnedRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module.open(HostModule::beside_executable("owned_probe"))) << module.error();
        ASSERT_TRUE(owned.bind(module)) << module.error();
    }
    double count(Count which) { return owned.OwnedCount(which); }
    // Waits for `n` holds to be inside their use (no time limit: the test's own limit catches a hang).
    void wait_for_holds(int n) {
        while (count(kHolding) != n) std::this_thread::yield();
    }

    HostModule module;
    OwnedExports owned;
};

// A delete while two threads use the object ends its handle at once, and the object is destroyed
// when the last use ends, not before, and once. The holds wait inside their use for the test, so
// the order is forced, whatever the machine's load.
TEST_F(OwnedRegistry, DeleteDuringUseEndsTheHandleAtOnceAndDestroysAtTheLastEnd) {
    const double h = owned.OwnedNew(-1);
    ASSERT_NE(h, 0.0);
    double first = 0.0, second = 0.0;
    std::thread one([&] { first = owned.OwnedHold(h, 1); });
    std::thread two([&] { second = owned.OwnedHold(h, 2); });
    wait_for_holds(2);
    EXPECT_EQ(owned.OwnedFree(h), 1.0);
    EXPECT_EQ(owned.OwnedUse(h), 0.0) << "a use after the delete still found the object";
    EXPECT_EQ(owned.OwnedFree(h), 0.0) << "a second delete of one handle succeeded";
    const double later = owned.OwnedNew(-1);  // may take the handle's slot: never its name
    EXPECT_NE(later, h);
    EXPECT_EQ(owned.OwnedUse(h), 0.0);
    EXPECT_EQ(count(kDestroyed), 0.0) << "destroyed while two uses held it";
    owned.OwnedOpen(1);
    one.join();
    EXPECT_EQ(count(kDestroyed), 0.0) << "destroyed while a use held it";
    owned.OwnedOpen(2);
    two.join();
    EXPECT_EQ(first, 1.0);
    EXPECT_EQ(second, 1.0);
    EXPECT_EQ(count(kDestroyed), 1.0) << "not destroyed when its last use ended";
    EXPECT_EQ(owned.OwnedFree(later), 1.0);
    EXPECT_EQ(count(kDestroyed), 2.0) << "an object no use held was not destroyed by its delete";
    EXPECT_EQ(count(kFaults), 0.0);
}

// Eight threads use, delete and replace the objects of 16 shared cells at random: no use may find
// its object destroyed (or see the destructor run inside it), and every object made is destroyed
// exactly once. Under ThreadSanitizer a use's end not ordered before the destructor's writes is a
// race.
TEST_F(OwnedRegistry, DeleteDuringUseFromManyThreads) {
    constexpr int kCells = 16, kThreads = 8;
    constexpr int kCalls = 20000;
    std::atomic<double> cells[kCells];
    for (auto& cell : cells) cell.store(owned.OwnedNew(-1));
    std::atomic<long> broken{0}, used{0}, ended{0};
    run_threads(kThreads, 33u, [&](int, std::mt19937& random) {
        for (int i = 0; i < kCalls; ++i) {
            auto& cell = cells[random() % kCells];
            const unsigned what = random() % 8;
            if (what < 5) {
                const double result = owned.OwnedUse(cell.load());
                if (result < 0.0) ++broken;
                if (result > 0.0) ++used;
            } else if (what < 7) {
                if (owned.OwnedFree(cell.load()) == 1.0) ++ended;
            } else {
                owned.OwnedFree(cell.exchange(owned.OwnedNew(-1)));
            }
        }
    });
    for (auto& cell : cells) owned.OwnedFree(cell.load());
    EXPECT_EQ(broken.load(), 0) << "uses found their object destroyed";
    EXPECT_EQ(count(kFaults), 0.0) << "objects destroyed while a use held them";
    EXPECT_EQ(count(kDestroyed), count(kMade)) << "objects made and destroyed differ";
    EXPECT_GT(used.load(), 0);
    EXPECT_GT(ended.load(), 0);
}

// Handles the registry did not issue, and handles of objects deleted long ago, name nothing: a use
// and a delete fail and leave the live objects as they were. A constructor that throws gives 0.0.
TEST_F(OwnedRegistry, StaleAndMadeUpHandlesNameNothing) {
    const double live = owned.OwnedNew(-1);
    const double stale = owned.OwnedNew(-1);
    ASSERT_EQ(owned.OwnedFree(stale), 1.0);
    // The stale handle's slot and control block are reused many times over.
    for (int i = 0; i < 5000; ++i) owned.OwnedFree(owned.OwnedNew(-1));
    const double inf = std::numeric_limits<double>::infinity();
    const double made_up[] = {stale, 0.0, -0.0, std::nan(""), inf, -inf, -1.0, 0.5, 1.0, 16777216.0,
                              70368744177664.0, 1e300, 5e-324, live + 1.0, live - 1.0, live + 0.5,
                              live * 2.0, -live, std::nextafter(live, inf)};
    for (double h : made_up) {
        SCOPED_TRACE(testing::Message() << "handle " << h);
        EXPECT_EQ(owned.OwnedUse(h), 0.0);
        EXPECT_EQ(owned.OwnedFree(h), 0.0);
    }
    EXPECT_EQ(owned.OwnedNew(-2), 0.0) << "a constructor that throws must give 0.0";
    EXPECT_EQ(owned.OwnedUse(live), 1.0);
    EXPECT_EQ(owned.OwnedFree(live), 1.0);
    EXPECT_EQ(count(kDestroyed), count(kMade));
    EXPECT_EQ(count(kFaults), 0.0);
}

#if !defined(_WIN32)
// The objects a host leaves are destroyed at unload, each once: every one wrote 'c' when made
// and 'd' when destroyed on its own duplicate of the pipe, and once all are closed the pipe ends.
TEST_F(OwnedRegistry, UnloadDestroysWhatTheHostLeft) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    ASSERT_EQ(fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK), 0);
    std::vector<double> handles;
    for (int i = 0; i < 100; ++i) handles.push_back(owned.OwnedNew(pipe_ends[1]));
    for (int i = 0; i < 100; i += 3) owned.OwnedFree(handles[i]);
    close(pipe_ends[1]);
    module.close();
    std::string written;
    char buffer[512];
    ssize_t n = 0;
    while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0) written.append(buffer, static_cast<std::size_t>(n));
    const bool ended = n == 0;  // every descriptor closed (else: EAGAIN, one is still open)
    close(pipe_ends[0]);
    EXPECT_EQ(std::count(written.begin(), written.end(), 'c'), 100);
    EXPECT_EQ(std::count(written.begin(), written.end(), 'd'), 100) << "objects left at unload were not destroyed";
    EXPECT_TRUE(ended) << "a descriptor an object owned was still open after the unload";
    EXPECT_FALSE(HostModule::is_loaded(HostModule::beside_executable("owned_probe")));
}
#endif

}  // namespace
