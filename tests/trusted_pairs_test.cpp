// pairaddr and pairbits: the same five exports over handles that the modules trust.
#include <cfloat>
#include <cmath>
#include <vector>

#include "kit_test.h"

namespace {

using TrustedPairsTest = PairModuleTest;

TEST_P(TrustedPairsTest, TypicalRoad) {
    const double h = pair.InitializeClass();
    EXPECT_EQ(pair.SetValues(h, 3.0, 4.0), 0.0);
    EXPECT_EQ(pair.Multiply(h), 12.0);
    EXPECT_EQ(pair.Sum(h), 7.0);
    EXPECT_EQ(pair.SetValues(h, 1.5, -2.0), 0.0);
    EXPECT_EQ(pair.SetValues(h, 10.0, 0.5), 0.0);  // replaces both values
    EXPECT_EQ(pair.Multiply(h), 5.0);
    EXPECT_EQ(pair.Sum(h), 10.5);
    const double deleted = pair.DeleteClass(h);
    EXPECT_EQ(deleted, 0.0);
    EXPECT_FALSE(std::signbit(deleted));
}

TEST_P(TrustedPairsTest, LivePairsAreIndependent) {
    std::vector<double> handles;
    for (int i = 0; i < 100; ++i) {
        handles.push_back(pair.InitializeClass());
        pair.SetValues(handles.back(), i, 1000.0);
    }
    for (int i = 0; i < 100; ++i) {
        for (int j = 0; j < i; ++j) EXPECT_NE(bits_of(handles[i]), bits_of(handles[j]));
        EXPECT_EQ(pair.Sum(handles[i]), 1000.0 + i);
    }
    for (double h : handles) pair.DeleteClass(h);
}

TEST_P(TrustedPairsTest, ValuesFollowIeeeRules) {
    const double h = pair.InitializeClass();
    pair.SetValues(h, INFINITY, 0.0);
    EXPECT_TRUE(std::isnan(pair.Multiply(h)));
    EXPECT_EQ(pair.Sum(h), INFINITY);
    pair.SetValues(h, -0.0, -0.0);
    EXPECT_TRUE(std::signbit(pair.Sum(h)));
    // One double operation each: an extended-precision result rounded again would differ.
    pair.SetValues(h, 0x1.0000000000001p-53, 1.0);
    EXPECT_EQ(pair.Sum(h), 0x1.0000000000001p+0);
    pair.SetValues(h, 0x1.27365a6456ba5p+0, 0x1.63fdaf7759a4fp+0);
    EXPECT_EQ(pair.Multiply(h), 0x1.9a84ea6842dcdp+0);
    pair.DeleteClass(h);
}

// Handles that lead to no pair: DeleteClass releases nothing and returns +0.0.
TEST_P(TrustedPairsTest, DeleteOfNoPairReleasesNothing) {
    std::vector<double> handles = {0.0, -0.0, NAN, -NAN, INFINITY, -INFINITY, kAddressSpan, 0.5};
    if (std::string(GetParam()) == "pairbits") {
        handles.insert(handles.end(), {1.0, 3.0, 1048576.0, double_of(~std::uint64_t{0} << kAddressBits)});
    } else {
        handles.insert(handles.end(), {-0.75, 1e300, -1e300, 3 * kAddressSpan, -kAddressSpan});
    }
    for (double h : handles) {
        const double result = pair.DeleteClass(h);
        EXPECT_EQ(result, 0.0) << h;
        EXPECT_FALSE(std::signbit(result)) << h;
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, TrustedPairsTest, ::testing::Values("pairaddr", "pairbits"),
                         [](const auto& p) { return std::string(p.param); });

class PairaddrTest : public PairModuleTest {};

TEST_P(PairaddrTest, HandleIsAWholeNumberBelowTheAddressSpan) {
    const double h = pair.InitializeClass();
    EXPECT_EQ(h, std::trunc(h));
    EXPECT_GE(h, 1.0);
    EXPECT_LT(h, kAddressSpan);
    pair.SetValues(h, 2.0, 8.0);
    // Only the integer reading counts: a fraction, or a whole multiple of the span, changes nothing.
    for (double same : {h + 0.25, h + 0.5, h + kAddressSpan, h - kAddressSpan, h - 3 * kAddressSpan}) {
        EXPECT_EQ(pair.Multiply(same), 16.0) << same;
    }
    pair.DeleteClass(h + 0.5);
}

INSTANTIATE_TEST_SUITE_P(Module, PairaddrTest, ::testing::Values("pairaddr"));

class PairbitsTest : public PairModuleTest {};

TEST_P(PairbitsTest, UserSpaceHandleIsAPositiveSubnormal) {
    const double h = pair.InitializeClass();
    EXPECT_GT(h, 0.0);
    EXPECT_LT(h, DBL_MIN);
    EXPECT_EQ(bits_of(h) >> (kAddressBits - 1), 0u);  // upper bits copy a clear top bit
    pair.DeleteClass(h);
}

TEST_P(PairbitsTest, OnlyTheLowAddressBitsCount) {
    const double h = pair.InitializeClass();
    pair.SetValues(h, 3.0, 5.0);
    const std::uint64_t low = bits_of(h);
    const std::uint64_t upper_mask = ~std::uint64_t{0} << kAddressBits;
    for (std::uint64_t upper : {upper_mask, bits_of(1.5) & upper_mask, bits_of(-1e300) & upper_mask}) {
        EXPECT_EQ(pair.Sum(double_of(upper | low)), 8.0) << std::hex << (upper | low);
    }
    pair.DeleteClass(double_of(upper_mask | low));  // a NaN that carries the same address
}

INSTANTIATE_TEST_SUITE_P(Module, PairbitsTest, ::testing::Values("pairbits"));

}  // namespace
