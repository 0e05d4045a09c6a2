// Memory exhaustion and placement, through the replaced global operator new (alloc_hook.cpp).
#include <algorithm>
#include <thread>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "kit_test.h"

namespace {

constexpr double kNoPairId = 4294967295.0;  // what pairslots returns when memory runs out

// Why the replaced operator new cannot reach the modules' allocations in this build, or null.
const char* hook_unreachable() {
#if defined(_WIN32)
    return "a DLL carries its own operator new, which a host cannot replace";
#elif defined(KIT_SANITIZE_address) || defined(KIT_SANITIZE_thread)
    return "the sanitizer's allocator owns operator new";
#else
    return nullptr;
#endif
}

// The tests here need the replaced operator new to reach the modules' allocations.
class AllocHookTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* why = hook_unreachable()) GTEST_SKIP() << why;
    }
};

using Exhaustion = AllocHookTest;

TEST_F(Exhaustion, NumtextKeepsThePreviousText) {
    HostModule module;
    NumtextExports numtext;
    ASSERT_TRUE(module.open(HostModule::beside_executable("numtext"))) << module.error();
    ASSERT_TRUE(numtext.bind(module));

    // Before any result, the kept text is empty.
    alloc_hook::fail_after(0);
    const char* first = numtext.SampleFunctionCharArrays("a", "b");
    alloc_hook::succeed();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "");

    const std::string big(10000, 'q');
    const char* previous = numtext.SampleFunctionCharArrays(big.c_str(), "!");
    alloc_hook::fail_after(0);
    const char* failed = numtext.SampleFunctionCharArrays(previous, previous);
    alloc_hook::succeed();
    EXPECT_EQ(failed, previous);
    EXPECT_TRUE(std::string(previous) == big + "!");
    EXPECT_TRUE(std::string(numtext.SampleFunctionCharArrays(previous, "?")) == big + "!?");
}

TEST_F(Exhaustion, NumtextReloadStartsEmpty) {
    const std::string path = HostModule::beside_executable("numtext");
    for (int round = 0; round < 2; ++round) {
        HostModule module;
        NumtextExports numtext;
        ASSERT_TRUE(module.open(path)) << module.error();
        ASSERT_TRUE(numtext.bind(module));
        alloc_hook::fail_after(0);
        const std::string kept = numtext.SampleFunctionCharArrays("x", "y");  // fails: shows the kept text
        alloc_hook::succeed();
        EXPECT_EQ(kept, "") << "round " << round;
        numtext.SampleFunctionCharArrays(std::string(5000, 'k').c_str(), "");
        module.close();
        ASSERT_FALSE(HostModule::is_loaded(path));
    }
}

class PairslotsExhaustion : public AllocHookTest {
protected:
    void SetUp() override {
        AllocHookTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(load_pair_module("pairslots", module, pair));
    }
    void TearDown() override {
        alloc_hook::succeed();
        if (!module.is_open() || !pair.DeleteClass) return;
        for (double id = 0; id < 64; ++id) pair.DeleteClass(id);
    }

    // InitializeClass with only `allowed` allocations granted.
    double initialize_with(long allowed) {
        alloc_hook::fail_after(allowed);
        const double id = pair.InitializeClass();
        alloc_hook::succeed();
        return id;
    }

    HostModule module;
    PairExports pair;
};

// Growing the table takes up to three allocations (slots, freeIds, the pair): failing any of them
// returns the id that names no pair and leaves the registry's contents as they were.
TEST_F(PairslotsExhaustion, FailedGrowthChangesNothing) {
    const long live_before = alloc_hook::live();
    for (long allowed = 0; allowed < 3; ++allowed) {
        ASSERT_NO_FATAL_FAILURE(load_pair_module("pairslots", module, pair));
        EXPECT_EQ(initialize_with(allowed), kNoPairId) << allowed;
        EXPECT_EQ(pair.Sum(kNoPairId), 0.0);
        EXPECT_EQ(pair.InitializeClass(), 0.0);
        EXPECT_EQ(pair.InitializeClass(), 1.0);
        // Once there is room, a new id needs only the pair.
        EXPECT_EQ(initialize_with(0), kNoPairId);
        EXPECT_EQ(initialize_with(1), 2.0);
        TearDown();
    }
    module.close();  // the registry's arrays go with the module: nothing stays behind
    EXPECT_EQ(alloc_hook::live(), live_before);
}

TEST_F(PairslotsExhaustion, FailedReuseKeepsTheFreeId) {
    for (int i = 0; i < 3; ++i) pair.InitializeClass();
    pair.DeleteClass(1.0);
    EXPECT_EQ(initialize_with(0), kNoPairId);
    EXPECT_EQ(pair.InitializeClass(), 1.0);
    EXPECT_EQ(pair.InitializeClass(), 3.0);
}

TEST_F(PairslotsExhaustion, DeleteNeverAllocates) {
    for (int i = 0; i < 50; ++i) ASSERT_EQ(pair.InitializeClass(), i);
    const long before = alloc_hook::count();
    alloc_hook::fail_after(0);
    for (double id = 0; id < 50; ++id) pair.DeleteClass(id);
    alloc_hook::succeed();
    EXPECT_EQ(alloc_hook::count(), before);
    EXPECT_EQ(pair.InitializeClass(), 49.0);
    EXPECT_EQ(pair.InitializeClass(), 48.0);
}

// The handle of a failed creation is inert: a host that carries on with it as usual gets 0.0
// from every export, and nothing is left allocated.
TEST_F(Exhaustion, TrustedModulesReturnAnInertHandle) {
    for (const char* name : {"pairaddr", "pairbits"}) {
        HostModule module;
        PairExports pair;
        ASSERT_NO_FATAL_FAILURE(load_pair_module(name, module, pair));
        const long live_before = alloc_hook::live();
        alloc_hook::fail_after(0);
        const double h = pair.InitializeClass();
        alloc_hook::succeed();
        EXPECT_EQ(bits_of(h), 0u) << name;
        EXPECT_EQ(alloc_hook::live(), live_before) << name;
        EXPECT_EQ(pair.SetValues(h, 3.0, 4.0), 0.0) << name;
        EXPECT_EQ(pair.Multiply(h), 0.0) << name;
        EXPECT_EQ(pair.Sum(h), 0.0) << name;
        EXPECT_EQ(pair.DeleteClass(h), 0.0) << name;
    }
}

// pairgen allocates a block of slots now and then, never a pair: a failed block leaves the registry
// as it was, and deleting never allocates.
TEST_F(Exhaustion, PairgenFailsCleanlyAtABlockBoundary) {
    HostModule module;
    PairExports pair;
    ASSERT_NO_FATAL_FAILURE(load_pair_module("pairgen", module, pair));
    const long live_before = alloc_hook::live();
    alloc_hook::fail_after(0);
    EXPECT_EQ(bits_of(pair.InitializeClass()), 0u);  // the first block
    alloc_hook::succeed();
    EXPECT_EQ(alloc_hook::live(), live_before);
    std::vector<double> handles;
    for (int i = 0; i < 4096; ++i) handles.push_back(pair.InitializeClass());  // fills the first block
    const auto start = static_cast<std::uint32_t>(handles.front() / 0x1p24);  // drawn at load time
    ASSERT_EQ(handles.front(), start * 0x1p24);                               // slot 0
    alloc_hook::fail_after(0);
    const double failed = pair.InitializeClass();
    const long allocations = alloc_hook::count();
    for (double h : handles) pair.DeleteClass(h);
    EXPECT_EQ(alloc_hook::count(), allocations);  // no delete allocated
    alloc_hook::succeed();
    EXPECT_EQ(bits_of(failed), 0u);
    EXPECT_EQ(pair.SetValues(failed, 1.0, 2.0), 0.0);
    EXPECT_EQ(pair.Sum(failed), 0.0);
    const auto last = static_cast<std::uint32_t>(handles.back() / 0x1p24);  // slot 4095's generation
    EXPECT_EQ(pair.InitializeClass(), (last == (1u << 22) - 1 ? 1u << 8 : last + 1) * 0x1p24 + 4095);  // the last freed slot, next generation
    handles = {};
    handles.shrink_to_fit();  // this test's own block
    module.close();           // every block goes with the module, live pairs included
    EXPECT_EQ(alloc_hook::live(), live_before);
}

// A thread that never created deletes pairs that another made: it takes no number and makes no
// heap (a delete allocates nothing), and the slots go back to the thread that made them, which
// gets them again.
TEST_F(Exhaustion, PairgenDeleteOnAThreadThatNeverCreatedAllocatesNothing) {
    HostModule module;
    PairExports pair;
    ASSERT_NO_FATAL_FAILURE(load_pair_module("pairgen", module, pair));
    constexpr int kPairs = 100;
    std::vector<double> made;
    for (int i = 0; i < kPairs; ++i) made.push_back(pair.InitializeClass());
    long allocations = -1;
    std::thread([&] {
        const long before = alloc_hook::count();
        alloc_hook::fail_after(0);
        for (double h : made) pair.DeleteClass(h);
        alloc_hook::succeed();
        allocations = alloc_hook::count() - before;
    }).join();
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(pair.Sum(made.front()), 0.0);
    const auto slot = [](double h) { return static_cast<std::uint64_t>(h) & ((1u << 24) - 1); };
    std::vector<std::uint64_t> freed, again;
    for (double h : made) freed.push_back(slot(h));
    // This thread's own list holds the rest of its first run, then what the other thread freed.
    for (int i = 0; i < 4096; ++i) again.push_back(slot(pair.InitializeClass()));
    std::sort(freed.begin(), freed.end());
    std::sort(again.begin(), again.end());
    EXPECT_TRUE(std::includes(again.begin(), again.end(), freed.begin(), freed.end()))
        << "the freed slots did not come back to the thread that made them";
}

// A block of slots may come from memory that held anything before, for example an earlier load's
// blocks. Slots never issued must name nothing even when the new block's bytes read as live slots
// of a generation in use (slot 0's); the slot that is issued starts at zero.
TEST_F(Exhaustion, PairgenSlotsNeverIssuedInADirtyBlockNameNothing) {
    HostModule module;
    PairExports pair;
    ASSERT_NO_FATAL_FAILURE(load_pair_module("pairgen", module, pair));
    const double first = pair.InitializeClass();
    const auto generation = static_cast<std::uint32_t>(first / 0x1p24);
    for (int i = 1; i < 4096; ++i) pair.InitializeClass();  // the first block is full
    // Each slot's 64-bit state: live in bit 0, the generation in bits 2-23, no write yet.
    alloc_hook::fill_with(std::uint64_t{generation} << 2 | 1);
    const double made = pair.InitializeClass();  // the first slot of the second block
    alloc_hook::fill_with(0);
    ASSERT_EQ(std::fmod(made, 0x1p24), 4096.0);
    EXPECT_EQ(pair.Sum(made), 0.0);
    pair.SetValues(made, 3.0, 4.0);
    int named = 0;
    for (std::uint32_t slot = 4097; slot < 8192; ++slot) {
        const double h = generation * 0x1p24 + slot;
        named += pair.Sum(h) != 0.0 || pair.SetValues(h, 5.0, 6.0) != 0.0 || pair.Multiply(h) != 0.0;
    }
    EXPECT_EQ(named, 0) << "slots never issued that named a pair";
    EXPECT_EQ(pair.Multiply(made), 12.0);
}

// Linux on AArch64 ignores the top byte of an address, and some systems put a tag there on every
// heap pointer: 0xb4 on Android, a random tag in bits 56-59 with memory tagging. Neither pairaddr
// (a whole number below 2^53) nor pairbits (48 address bits) can carry such a pointer: creation
// must fail cleanly, releasing the pair and returning the inert 0.0. pairslots and pairgen, whose
// handles do not hold addresses, work unchanged.
using TaggedPointers = AllocHookTest;

TEST_F(TaggedPointers, TrustedModulesRefuseThemOthersWork) {
    if (!alloc_hook::tag_pointers(0xb4)) GTEST_SKIP() << "only AArch64 ignores the top byte of an address";
    alloc_hook::tag_pointers(0);
    for (const unsigned tag : {0xb4u, 0x0au}) {
        SCOPED_TRACE(::testing::Message() << "tag 0x" << std::hex << tag);
        for (const char* name : {"pairaddr", "pairbits", "pairslots", "pairgen"}) {
            SCOPED_TRACE(name);
            HostModule module;
            PairExports pair;
            ASSERT_NO_FATAL_FAILURE(load_pair_module(name, module, pair));
            const long live_before = alloc_hook::live();
            alloc_hook::tag_pointers(tag);
            const double h = pair.InitializeClass();
            alloc_hook::tag_pointers(0);
            const bool trusted = std::string(name) == "pairaddr" || std::string(name) == "pairbits";
            if (trusted) {
                EXPECT_EQ(bits_of(h), 0u);
                EXPECT_EQ(alloc_hook::live(), live_before);  // the tagged pair was released
            }
            EXPECT_EQ(pair.SetValues(h, 3.0, 4.0), 0.0);
            EXPECT_EQ(pair.Multiply(h), trusted ? 0.0 : 12.0);
            EXPECT_EQ(pair.Sum(h), trusted ? 0.0 : 7.0);
            EXPECT_EQ(pair.DeleteClass(h), 0.0);
            module.close();
            EXPECT_EQ(alloc_hook::live(), live_before);
        }
    }
}

// Pairs placed at chosen addresses: at and above 2^31 on a 32-bit build (the handles that show the
// layouts best), at bit 47 and past 2^48 on a 64-bit one, where the kernel allows it.
class PlacedPairs : public PairModuleTest {
protected:
    void SetUp() override {
        if (const char* why = hook_unreachable()) GTEST_SKIP() << why;
        PairModuleTest::SetUp();
    }

    // Places the next pair at exactly `address`; false if this machine cannot map it.
    bool initialize_at(std::uintptr_t address, double& handle) {
        if (!alloc_hook::place_at(address)) return false;
        handle = pair.InitializeClass();
        alloc_hook::place_normally();
        return true;
    }

    void expect_exports_reach_pair(double h) {
        EXPECT_EQ(pair.SetValues(h, 3.0, 4.0), 0.0);
        EXPECT_EQ(pair.Multiply(h), 12.0);
        EXPECT_EQ(pair.Sum(h), 7.0);
        EXPECT_EQ(pair.DeleteClass(h), 0.0);
    }
};

TEST_P(PlacedPairs, HandleLayoutAtHighAddresses) {
    const bool bits = std::string(GetParam()) == "pairbits";
    // refused: the address does not come back from its handle, so InitializeClass returns 0.0.
    struct Case { std::uint64_t address; std::uint64_t pairbits_pattern; double pairaddr_value; bool refused; };
    const std::vector<Case> cases = sizeof(void*) == 4
        ? std::vector<Case>{
              {0x80000000u, 0xffffffff80000000u, 0x1p31, false},
              {0xa0001000u, 0xffffffffa0001000u, 2684358656.0, false},
          }
        : std::vector<Case>{
              {std::uint64_t{1} << 47, 0xffff800000000000u, 0x1p47, false},  // bit 47 set: a NaN pattern
              {std::uint64_t{1} << 48, 0, 0.0, true},
              {(std::uint64_t{1} << 52) + 0x1000, 0, 0.0, true},
          };
    int placed = 0;
    for (const Case& c : cases) {
        double h = 0.0;
        const long live_before = alloc_hook::live();
        if (!initialize_at(static_cast<std::uintptr_t>(c.address), h)) continue;
        ++placed;
        SCOPED_TRACE(::testing::Message() << std::hex << "address 0x" << c.address);
        if (c.refused) {
            EXPECT_EQ(bits_of(h), 0u);
            EXPECT_EQ(alloc_hook::live(), live_before);  // the pair was released again
            expect_names_nothing(pair, h);
            continue;
        }
        if (bits) {
            EXPECT_EQ(bits_of(h), c.pairbits_pattern);
            EXPECT_TRUE(std::isnan(h));
            // Only the address bits count: a normal number's upper bits with the same low bits work.
            const double other = double_of((bits_of(1.5) & ~kAddressMask) | (bits_of(h) & kAddressMask));
            pair.SetValues(h, 1.0, 2.0);
            EXPECT_EQ(pair.Sum(other), 3.0);
        } else {
            EXPECT_EQ(h, c.pairaddr_value);
            pair.SetValues(h, 1.0, 2.0);
            EXPECT_EQ(pair.Sum(h + 0.5), 3.0);
        }
        expect_exports_reach_pair(h);
    }
    if (placed == 0) GTEST_SKIP() << "nothing maps at those addresses here (4-level paging, or an emulator's address space)";
}

INSTANTIATE_TEST_SUITE_P(Modules, PlacedPairs, ::testing::Values("pairaddr", "pairbits"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
