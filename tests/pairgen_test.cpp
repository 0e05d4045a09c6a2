// pairgen: generation handles, checked on every call.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "generation_model.h"
#include "kit_test.h"

#if defined(_WIN32)
extern "C" __declspec(dllimport) unsigned long __stdcall TlsAlloc(void);
extern "C" __declspec(dllimport) int __stdcall TlsFree(unsigned long);
#else
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <thread>

namespace {

constexpr double kSlotSpan = 0x1p24;  // one generation step
constexpr std::uint32_t kMaxGeneration = (1u << 22) - 1, kMinGeneration = 1u << 8;
constexpr std::uint32_t kGenerations = kMaxGeneration - kMinGeneration + 1;

double handle(std::uint32_t generation, std::uint32_t slot) { return generation * kSlotSpan + slot; }
std::uint32_t generation_of(double h) { return static_cast<std::uint32_t>(h / kSlotSpan); }
double slot_of(double h) { return std::fmod(h, kSlotSpan); }
// The generation k steps after g: generations run 2^8 .. 2^22 - 1 and then 2^8 again.
std::uint32_t after(std::uint32_t g, std::uint32_t k) { return (g - kMinGeneration + k) % kGenerations + kMinGeneration; }

class PairgenTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(load_pair_module("pairgen", module, pair)); }

    HostModule module;
    PairExports pair;
};

TEST_F(PairgenTest, TypicalRoad) {
    const double h = pair.InitializeClass();
    EXPECT_EQ(h, handle(generation_of(h), 0));  // slot 0, at its first generation
    EXPECT_EQ(pair.Sum(h), 0.0);  // new pairs start at zero
    EXPECT_EQ(pair.SetValues(h, 3.0, 4.0), 0.0);
    EXPECT_EQ(pair.Multiply(h), 12.0);
    EXPECT_EQ(pair.Sum(h), 7.0);
    EXPECT_EQ(pair.SetValues(h, 10.0, 0.5), 0.0);  // replaces both values; second is the left operand
    EXPECT_EQ(pair.Multiply(h), 5.0);
    EXPECT_EQ(pair.Sum(h), 10.5);
    const double deleted = pair.DeleteClass(h);
    EXPECT_EQ(deleted, 0.0);
    EXPECT_FALSE(std::signbit(deleted));
    const double next = pair.InitializeClass();
    EXPECT_EQ(next, handle(after(generation_of(h), 1), 0));  // the same slot, a new generation
    EXPECT_EQ(pair.Sum(h), 0.0);
    pair.DeleteClass(next);
}

// The handle checks hold in every build of pairgen: the real one and the ones built with flags a
// module writer may pick (-ffast-math; x87 arithmetic on i386), where floating-point arithmetic
// cannot be trusted to show a fraction.
class PairgenBuilds : public PairModuleTest {};

TEST_P(PairgenBuilds, OnlyALiveHandleExactlyNamesAPair) {
    const double used = pair.InitializeClass();  // slot 0: deleted, then reused
    const double live = pair.InitializeClass();  // slot 1
    const double third = pair.InitializeClass();  // slot 2
    const std::uint32_t start = generation_of(used);
    pair.DeleteClass(used);
    const double reused = pair.InitializeClass();
    ASSERT_EQ(reused, handle(after(start, 1), 0));
    pair.SetValues(reused, 1.0, 2.0);
    pair.SetValues(live, 5.0, 6.0);
    pair.SetValues(third, 7.0, 8.0);
    const std::vector<std::pair<double, double>> pairs = {{reused, 3.0}, {live, 11.0}, {third, 15.0}};
    const double not_handles[] = {
        used,                                    // stale: its slot's generation moved on
        reused + kSlotSpan,                      // a generation not yet issued
        handle(start, 7), handle(start, 4095),   // slots never used
        std::fmod(live, 0x1p32), std::fmod(reused, 0x1p32),  // cut to 32 bits: below 2^32
        handle(start, 4096), handle(start, (1u << 24) - 1),  // slots with no block
        live + 0.5, live - 0.5, live - 0.25, live + 0x1p-7, third - 0.5,  // fractions next to pairs
        reused + 0.5, reused - 0.5, reused + 0x1p-7, third + 0.75,
        handle(kMaxGeneration, 1) + 0.5, 0x1p46 - 0.5,  // the largest whole numbers' fractions
        -live, -reused, -0.0, 0.0, 1.0, 0.5,     // negative, zeros, generation 0
        NAN, -NAN, INFINITY, -INFINITY,
        0x1p46, 0x1p46 + 1, 0x1p46 + live, 0x1p52 + live, 0x1p53 + 2 * live, 1e300, 0x1p-1074, -0x1p24,
        -0x1p52 + 0.5, -0x1p52 + live + 0.5,     // negative fractions near -2^52
        double_of(bits_of(live) + 1),            // the next double up
        double_of(bits_of(live) - 1),            // and down
    };
    for (double h : not_handles) {
        expect_names_nothing(pair, h);
        for (const auto& [other, sum] : pairs) EXPECT_EQ(pair.Sum(other), sum) << "the pair " << other;
    }
    pair.DeleteClass(reused);
    pair.DeleteClass(reused);  // a second delete of one handle does nothing
    EXPECT_EQ(pair.InitializeClass(), handle(after(start, 2), 0));
    EXPECT_EQ(slot_of(pair.InitializeClass()), 3.0);  // slot 0 stood on the free stack once
}

INSTANTIATE_TEST_SUITE_P(Flags, PairgenBuilds, ::testing::Values(KIT_PAIRGEN_VARIANTS),
                         [](const auto& p) { return std::string(p.param); });

TEST_F(PairgenTest, FreedSlotsComeBackLastFreedFirstWithANewGeneration) {
    double made[3];
    for (std::uint32_t slot = 0; slot < 3; ++slot) {
        made[slot] = pair.InitializeClass();
        ASSERT_EQ(slot_of(made[slot]), slot);
        ASSERT_GE(made[slot], 0x1p32);  // generation 2^8 at least
    }
    pair.DeleteClass(made[0]);
    pair.DeleteClass(made[2]);
    EXPECT_EQ(pair.InitializeClass(), handle(after(generation_of(made[2]), 1), 2));
    EXPECT_EQ(pair.InitializeClass(), handle(after(generation_of(made[0]), 1), 0));
    EXPECT_EQ(slot_of(pair.InitializeClass()), 3.0);
}

// A slot goes through every generation once, from the one it started at round to the one before
// it, and is then retired: its handles never come back. The largest handle the slot gets on the
// way, that of the last generation, still comes back from 14 digits of text.
TEST_F(PairgenTest, GenerationsNeverWrap) {
    const double other = pair.InitializeClass();  // slot 0 stays live throughout
    const double first = pair.InitializeClass();  // slot 1's first generation: its start
    ASSERT_EQ(slot_of(first), 1.0);
    const std::uint32_t start = generation_of(first);
    pair.DeleteClass(first);
    double h = 0.0, largest = first, smallest = first;
    for (std::uint32_t k = 1; k < kGenerations; ++k) {
        h = pair.InitializeClass();
        largest = std::max(largest, h);
        smallest = std::min(smallest, h);
        if (h != handle(after(start, k), 1)) {
            ADD_FAILURE() << "step " << k << ": got " << h;
            break;
        }
        pair.DeleteClass(h);
    }
    EXPECT_EQ(h, handle(after(start, kGenerations - 1), 1));
    EXPECT_EQ(smallest, handle(kMinGeneration, 1));  // at or above 2^32
    char text[32];
    std::snprintf(text, sizeof text, "%.14g", largest);
    EXPECT_EQ(largest, handle(kMaxGeneration, 1));
    EXPECT_EQ(std::strtod(text, nullptr), largest) << text;
    EXPECT_EQ(slot_of(pair.InitializeClass()), 2.0);  // slot 1 is retired: the next slot instead
    pair.SetValues(other, 5.0, 6.0);
    for (double stale : {handle(start, 1), handle(after(start, 1), 1), handle(kMaxGeneration, 1),
                         handle(kMinGeneration, 1), handle(1, 1), h}) {
        expect_names_nothing(pair, stale, other);
    }
}

// Random creations, deletions and calls, with stale, made-up and live handles, checked against a
// plain model.
TEST_F(PairgenTest, ChurnMatchesAReferenceModel) {
    GenerationModel model;
    std::mt19937_64 random(2024);
    std::vector<double> seen;  // every handle ever issued, live or stale
    auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(random() % n); };
    for (int step = 0; step < 20000; ++step) {
        double h = seen.empty() ? 0.0 : seen[pick(seen.size())];
        if (pick(8) == 0) h = std::vector<double>{h + 0.5, -h, h + kSlotSpan, NAN, 0.0, 0x1p46}[pick(6)];
        switch (pick(4)) {
            case 0: {
                const double made = pair.InitializeClass();
                model.learn(made);  // a new slot's first generation
                ASSERT_EQ(made, model.initialize()) << "step " << step;
                seen.push_back(made);
                break;
            }
            case 1:
                ASSERT_EQ(pair.DeleteClass(h), 0.0);
                model.remove(h);
                break;
            case 2:
                ASSERT_EQ(pair.SetValues(h, step, 2.0), 0.0);
                model.set_values(h, step, 2.0);
                break;
            default:
                ASSERT_EQ(pair.Sum(h), model.sum(h)) << "step " << step << " handle " << h;
                ASSERT_EQ(pair.Multiply(h), model.multiply(h)) << "step " << step << " handle " << h;
        }
    }
}

// Each load draws the key its slots' starts are hashed with, so handles kept across an unload name nothing
// in the next load: over many loads, with the handles of the last ten kept and tried in each new
// one, an old handle equals a new live one only by the chance stated (1 in 4,194,048 per handle
// at a time: here 16,000 tries, so about 0.004 expected), and the loads start at different places.
TEST(PairgenReload, HandlesOfEarlierLoadsNameNothing) {
    constexpr int kRounds = 200, kPairs = 8, kKept = 10;
    std::vector<std::vector<double>> earlier;  // the handles of the last kKept loads
    std::vector<std::uint32_t> starts;
    int coincidences = 0;
    for (int round = 0; round < kRounds; ++round) {
        HostModule module;
        PairExports pair;
        ASSERT_NO_FATAL_FAILURE(load_pair_module("pairgen", module, pair));
        std::vector<double> made;
        for (int i = 0; i < kPairs; ++i) {
            made.push_back(pair.InitializeClass());
            pair.SetValues(made.back(), i + 1, 1000.0);
        }
        starts.push_back(generation_of(made.front()));
        for (const std::vector<double>& load : earlier) {
            for (double old : load) {
                const bool is_live = std::find(made.begin(), made.end(), old) != made.end();
                coincidences += is_live;
                if (is_live) continue;  // the stated chance: it names that pair, as any equal handle does
                EXPECT_EQ(pair.Sum(old), 0.0) << "round " << round;
                pair.SetValues(old, -1.0, -1.0);
                pair.DeleteClass(old);
            }
        }
        for (int i = 0; i < kPairs; ++i) ASSERT_EQ(pair.Sum(made[i]), i + 1001.0) << "round " << round;
        earlier.push_back(made);
        if (earlier.size() > kKept) earlier.erase(earlier.begin());
        module.close();
    }
    EXPECT_LE(coincidences, 1);
    std::sort(starts.begin(), starts.end());
    const auto distinct = std::unique(starts.begin(), starts.end()) - starts.begin();
    EXPECT_GE(distinct, kRounds - 2) << "loads that started at the same generation";
}

// How many more thread keys (Windows: TLS indexes) the process can make now.
int thread_keys_left() {
    int made = 0;
#if defined(_WIN32)
    std::vector<unsigned long> keys;
    for (unsigned long key; (key = TlsAlloc()) != 0xfffffffful; ++made) keys.push_back(key);
    for (unsigned long key : keys) TlsFree(key);
#else
    std::vector<pthread_key_t> keys;
    for (pthread_key_t key; pthread_key_create(&key, nullptr) == 0; ++made) keys.push_back(key);
    for (pthread_key_t key : keys) pthread_key_delete(key);
#endif
    return made;
}

// Each load makes a thread key at its first creation; its unload must delete it, and nothing else
// may take one for good (on Windows the guard of a function's static object made the statically
// linked threads runtime take a TLS index at each load), or a host that reloads the module runs
// out of keys (a thousand reloads on glibc, 1088 TLS indexes on Windows).
TEST(PairgenReload, UnloadsLeaveNoThreadKeyBehind) {
    const int before = thread_keys_left();
    for (int round = 0; round < 5; ++round) {
        HostModule module;
        PairExports pair;
        ASSERT_NO_FATAL_FAILURE(load_pair_module("pairgen", module, pair));
        ASSERT_NE(pair.InitializeClass(), 0.0);
    }
    EXPECT_EQ(thread_keys_left(), before);
}

#if !defined(_WIN32)
// In a forked child the thread that forked keeps its heap under its new id: a thread started in
// the child takes a number of its own, and does not get the slot the forking thread freed last
// (a number whose holder's id is gone would be free to take). After the module is unloaded, a
// fork runs nothing of it.
TEST(PairgenFork, TheForkingThreadKeepsItsSlotsAndUnloadTakesItsHandlerAlong) {
    HostModule module;
    PairExports pair;
    ASSERT_NO_FATAL_FAILURE(load_pair_module("pairgen", module, pair));
    ASSERT_NE(pair.InitializeClass(), 0.0);  // this thread's number and heap
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const double freed = pair.InitializeClass();
        pair.DeleteClass(freed);  // now on top of this thread's own list
        double other = 0.0;
        std::thread([&] { other = pair.InitializeClass(); }).join();
        const auto slot = [](double h) { return static_cast<std::uint64_t>(h) & ((1u << 24) - 1); };
        _exit(other != 0.0 && slot(other) != slot(freed) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    module.close();
    const pid_t second = fork();
    ASSERT_NE(second, -1);
    if (second == 0) _exit(0);
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a fork after the unload: status " << status;
}
#endif

}  // namespace
