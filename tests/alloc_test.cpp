// Memory exhaustion and placement, through the replaced global operator new (alloc_hook.cpp).
#include <cmath>
#include <cstring>
#include <string>

#include "alloc_hook.h"
#include "kit_test.h"

namespace {

constexpr double kNoPairId = 4294967295.0;  // what pairslots returns when memory runs out

// The tests here need the replaced operator new to reach the modules' allocations.
class AllocHookTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(_WIN32)
        GTEST_SKIP() << "a DLL carries its own operator new, which a host cannot replace";
#elif defined(KIT_SANITIZE_address) || defined(KIT_SANITIZE_thread)
        GTEST_SKIP() << "the sanitizer's allocator owns operator new";
#endif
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
        ASSERT_TRUE(module.open(HostModule::beside_executable("pairslots"))) << module.error();
        ASSERT_TRUE(pair.bind(module));
    }
    void TearDown() override {
        alloc_hook::succeed();
        if (!pair.DeleteClass) return;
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
    for (long allowed = 0; allowed < 3; ++allowed) {
        module.close();
        SetUp();
        EXPECT_EQ(initialize_with(allowed), kNoPairId) << allowed;
        EXPECT_EQ(pair.Sum(kNoPairId), 0.0);
        EXPECT_EQ(pair.InitializeClass(), 0.0);
        EXPECT_EQ(pair.InitializeClass(), 1.0);
        // Once there is room, a new id needs only the pair.
        EXPECT_EQ(initialize_with(0), kNoPairId);
        EXPECT_EQ(initialize_with(1), 2.0);
        TearDown();
    }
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

TEST_F(Exhaustion, TrustedModulesReturnAHandleOfNoPair) {
    for (const char* name : {"pairaddr", "pairbits"}) {
        HostModule module;
        PairExports pair;
        ASSERT_TRUE(module.open(HostModule::beside_executable(name))) << module.error();
        ASSERT_TRUE(pair.bind(module));
        alloc_hook::fail_after(0);
        const double h = pair.InitializeClass();
        alloc_hook::succeed();
        EXPECT_EQ(bits_of(h), 0u) << name;
        EXPECT_EQ(pair.DeleteClass(h), 0.0);
    }
}

// On a 32-bit build, pairs placed at and above 2^31 get the handles that show the layouts best.
class HighAddress : public PairModuleTest {
protected:
    void SetUp() override {
        if (sizeof(void*) != 4) GTEST_SKIP() << "needs a 32-bit address space";
#if defined(KIT_SANITIZE_address) || defined(KIT_SANITIZE_thread)
        GTEST_SKIP() << "the sanitizer's allocator owns operator new";
#endif
        PairModuleTest::SetUp();
    }

    // Places the next pair at exactly `address`.
    double initialize_at(std::uintptr_t address) {
        if (!alloc_hook::place_high(address)) return 0.0;
        const double h = pair.InitializeClass();
        alloc_hook::place_normally();
        return h;
    }

    void expect_exports_reach_pair(double h) {
        EXPECT_EQ(pair.SetValues(h, 3.0, 4.0), 0.0);
        EXPECT_EQ(pair.Multiply(h), 12.0);
        EXPECT_EQ(pair.Sum(h), 7.0);
        EXPECT_EQ(pair.DeleteClass(h), 0.0);
    }
};

TEST_P(HighAddress, HandleLayoutAtAndAbove2To31) {
    const bool bits = std::string(GetParam()) == "pairbits";
    struct Case { std::uintptr_t address; std::uint64_t pairbits_pattern; double pairaddr_value; };
    const Case cases[] = {
        {0x80000000u, 0xffffffff80000000u, 2147483648.0},
        {0xa0001000u, 0xffffffffa0001000u, 2684358656.0},
    };
    for (const Case& c : cases) {
        const double h = initialize_at(c.address);
        ASSERT_NE(bits_of(h), 0u) << "no pair placed at " << std::hex << c.address;
        if (bits) {
            EXPECT_EQ(bits_of(h), c.pairbits_pattern);
            EXPECT_TRUE(std::isnan(h));
            // Only the low half counts: a normal number's upper half with the same low half works.
            const double other = double_of((bits_of(1.5) & 0xffffffff00000000u) | (bits_of(h) & 0xffffffffu));
            pair.SetValues(h, 1.0, 2.0);
            EXPECT_EQ(pair.Sum(other), 3.0);
        } else {
            EXPECT_EQ(h, c.pairaddr_value);
            pair.SetValues(h, 1.0, 2.0);
            EXPECT_EQ(pair.Sum(h + 0.5), 3.0);
        }
        expect_exports_reach_pair(h);
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, HighAddress, ::testing::Values("pairaddr", "pairbits"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
