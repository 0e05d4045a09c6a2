#include <cfenv>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kit_test.h"
#include "registry_model.h"

namespace {

constexpr double kTwo32 = 4294967296.0;

class PairslotsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(load_pair_module("pairslots", module, pair)); }

    // Three live pairs, ids 0, 1 and 2, whose Sum tells them apart: 100 + id.
    void make_three() {
        for (double id : {0.0, 1.0, 2.0}) {
            ASSERT_EQ(pair.InitializeClass(), id);
            pair.SetValues(id, id, 100.0);
        }
    }

    // Releases every pair that is still live, so that tests leave nothing behind.
    void TearDown() override {
        if (!module.is_open() || !pair.DeleteClass) return;
        for (double id = 0; id < 64; ++id) pair.DeleteClass(id);
    }

    HostModule module;
    PairExports pair;
};

TEST_F(PairslotsTest, FreshModuleNamesNothing) {
    for (double h : {0.0, 1.0, -1.0, double{NAN}}) {
        EXPECT_EQ(pair.SetValues(h, 3.0, 4.0), 0.0);
        EXPECT_EQ(pair.Multiply(h), 0.0);
        EXPECT_EQ(pair.Sum(h), 0.0);
        EXPECT_EQ(pair.DeleteClass(h), 0.0);
    }
    EXPECT_EQ(pair.InitializeClass(), 0.0);  // nothing was pushed by the deletes
}

TEST_F(PairslotsTest, TypicalRoad) {
    const double h = pair.InitializeClass();
    EXPECT_EQ(h, 0.0);
    EXPECT_EQ(pair.SetValues(h, 3.0, 4.0), 0.0);
    EXPECT_EQ(pair.Multiply(h), 12.0);
    EXPECT_EQ(pair.Sum(h), 7.0);
    EXPECT_EQ(pair.SetValues(h, 10.0, 0.5), 0.0);  // replaces both values
    EXPECT_EQ(pair.Multiply(h), 5.0);
    EXPECT_EQ(pair.Sum(h), 10.5);
    EXPECT_EQ(pair.DeleteClass(h), 0.0);
    EXPECT_FALSE(std::signbit(pair.DeleteClass(h)));
    EXPECT_EQ(pair.InitializeClass(), 0.0);
}

TEST_F(PairslotsTest, FreedIdsComeBackLastFreedFirst) {
    struct Case { std::vector<double> deletes; std::vector<double> next_ids; };
    const Case cases[] = {
        {{1.0}, {1.0, 3.0}},
        {{0.0, 2.0}, {2.0, 0.0, 3.0}},
        {{1.0, 2.0}, {2.0, 1.0, 3.0}},  // deleting the highest id does not shrink the table
        {{1.0, 1.0}, {1.0, 3.0}},       // a second delete of the same id pushes nothing
        {{7.0}, {3.0}},                 // an id past the table pushes nothing
        {{kTwo32 + 1}, {1.0, 3.0}},     // the id pushed is the reading, whatever the handle's form
        {{-1.0}, {3.0}},                // reads as 4294967295
    };
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(load_pair_module("pairslots", module, pair));
        ASSERT_NO_FATAL_FAILURE(make_three());
        for (double h : c.deletes) EXPECT_EQ(pair.DeleteClass(h), 0.0);
        for (double expected : c.next_ids) EXPECT_EQ(pair.InitializeClass(), expected);
        TearDown();
    }
}

TEST_F(PairslotsTest, HandlesReadAsTruncatedIdsModulo2To32) {
    make_three();
    struct Case { double handle; int id; };  // id -1: names nothing
    const Case cases[] = {
        {0.9, 0}, {2.5, 2}, {-0.5, 0}, {-0.0, 0}, {-1.0, -1}, {3.0, -1},
        {kTwo32, 0}, {kTwo32 + 1, 1}, {1 - kTwo32, 1}, {kTwo32 * 3 + 2.75, 2},
        {NAN, 0}, {-NAN, 0}, {double_of(0x7ff4000000000001), 0}, {INFINITY, 0}, {-INFINITY, 0},
        {0x1p63, 0}, {-0x1p63 - 0x1p11, 0}, {0x1p62, 0}, {0x1p62 + 1024.0, -1}, {1e300, 0}, {-1e300, 0},
        {0x1p-1074, 0}, {4294967295.0, -1},
    };
    for (const Case& c : cases) {
        const double expected = c.id < 0 ? 0.0 : 100.0 + c.id;
        EXPECT_EQ(pair.Sum(c.handle), expected) << "handle " << c.handle;
    }
}

// The reading truncates whatever rounding mode the host has set.
TEST_F(PairslotsTest, ReadingIgnoresTheRoundingMode) {
    make_three();
    const int previous = std::fegetround();
    for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        std::fesetround(mode);
        const double sums[] = {pair.Sum(0.9), pair.Sum(1.5), pair.Sum(-0.5), pair.Sum(2.999)};
        std::fesetround(previous);
        EXPECT_EQ(sums[0], 100.0) << "mode " << mode;
        EXPECT_EQ(sums[1], 101.0) << "mode " << mode;
        EXPECT_EQ(sums[2], 100.0) << "mode " << mode;
        EXPECT_EQ(sums[3], 102.0) << "mode " << mode;
    }
}

TEST_F(PairslotsTest, DeletedHandleNamesNothingUntilItsIdComesBack) {
    make_three();
    pair.DeleteClass(1.0);
    EXPECT_EQ(pair.Multiply(1.0), 0.0);
    EXPECT_EQ(pair.Sum(1.0), 0.0);
    pair.SetValues(1.0, 5.0, 6.0);
    EXPECT_EQ(pair.Sum(1.0), 0.0);
    EXPECT_EQ(pair.InitializeClass(), 1.0);
    pair.SetValues(1.0, 5.0, 6.0);  // the old handle now names the new pair
    EXPECT_EQ(pair.Sum(1.0), 11.0);
}

TEST_F(PairslotsTest, ZeroProductLooksLikeNoPair) {
    const double h = pair.InitializeClass();
    pair.SetValues(h, 0.0, 5.0);
    EXPECT_EQ(pair.Multiply(h), 0.0);
    EXPECT_EQ(pair.Sum(h), 5.0);
}

TEST_F(PairslotsTest, OneRoundingInDoublePrecision) {
    const double h = pair.InitializeClass();
    pair.SetValues(h, 0x1.0000000000001p-53, 1.0);
    EXPECT_EQ(pair.Sum(h), 0x1.0000000000001p+0);  // extended precision rounds twice, to 1.0
    pair.SetValues(h, 0x1.27365a6456ba5p+0, 0x1.63fdaf7759a4fp+0);
    EXPECT_EQ(pair.Multiply(h), 0x1.9a84ea6842dcdp+0);
}

// Random creations and deletions, with handles of every form, checked against a plain model of
// the registry.
TEST_F(PairslotsTest, ChurnMatchesAReferenceModel) {
    RegistryModel model;
    std::mt19937_64 random(12345);
    auto pick = [&](std::uint64_t n) { return static_cast<std::uint32_t>(random() % n); };

    // A handle that the module must read as `id`, in one of many forms.
    auto handle_for = [&](std::uint32_t id) -> double {
        const double fraction = static_cast<double>(pick(1000)) / 1000.0;
        switch (pick(6)) {
            case 0: return id;
            case 1: return id + fraction;
            case 2: return id + kTwo32 * (1 + pick(1000));
            case 3: return id == 0 ? -fraction : -(kTwo32 - id) - fraction;
            case 4: return id == 0 ? std::vector<double>{NAN, INFINITY, -INFINITY, 1e19}[pick(4)] : id;
            default: return id - kTwo32 * pick(1000);
        }
    };

    for (int step = 0; step < 20000; ++step) {
        const std::uint32_t id = pick(model.slots.size() + 3);  // sometimes past the table
        const double h = handle_for(id);
        ASSERT_EQ(RegistryModel::id_of(h), id) << h;
        switch (pick(4)) {
            case 0: ASSERT_EQ(pair.InitializeClass(), model.initialize()) << "step " << step; break;
            case 1:
                ASSERT_EQ(pair.DeleteClass(h), 0.0);
                model.remove(h);
                break;
            case 2: {
                const double a = step, b = pick(100);
                ASSERT_EQ(pair.SetValues(h, a, b), 0.0);
                model.set_values(h, a, b);
                break;
            }
            default: ASSERT_EQ(pair.Sum(h), model.sum(h)) << "step " << step << " handle " << h; break;
        }
    }
    for (std::uint32_t id = 0; id < model.slots.size(); ++id) {
        ASSERT_EQ(pair.Sum(id), model.sum(id));
        pair.DeleteClass(id);
    }
}

}  // namespace
