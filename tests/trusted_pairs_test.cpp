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

// The handles that name no pair, as docs/handles.md lists them per module and per W: every export
// does nothing with them and returns +0.0, and a live pair is left alone.
TEST_P(TrustedPairsTest, HandlesOfNoPairAreInert) {
    const double span = kAddressSpan;
    std::vector<double> handles = {0.0, -0.0, NAN, -NAN, INFINITY, -INFINITY};
    if (std::string(GetParam()) == "pairbits") {
        // Low W bits of the pattern all zero: the default NaNs, ±0, ±inf, and every number of at
        // most 5 significant bits (at most 21 on a 32-bit build), such as 1, 3, -24, 0.75, 2^W.
        handles.insert(handles.end(), {1.0, 3.0, 31.0, -24.0, 0.5, -0.75, span, 3 * span,
                                       double_of(~std::uint64_t{0} << kAddressBits)});
        if (kAddressBits == 32) handles.insert(handles.end(), {33.0, 1048576.0, 2097151.0, -1e6});
    } else {
        // Integer reading's low W bits all zero: (-1, 1), NaN, ±inf, beyond ±2^63, multiples of 2^W.
        handles.insert(handles.end(), {0.5, -0.75, 0x1p-1074, 1e300, -1e300, 0x1p63, span, 3 * span, -span, span + 0.5});
    }
    const double live = pair.InitializeClass();
    pair.SetValues(live, 5.0, 6.0);
    for (double h : handles) expect_names_nothing(pair, h, live);
    pair.DeleteClass(live);
}

// The heap hands a released block straight back; the new pair in it starts at zero all the same.
TEST_P(TrustedPairsTest, NewPairStartsAtZeroInAReusedBlock) {
    const double old = pair.InitializeClass();
    pair.SetValues(old, 3.0, 4.0);
    pair.DeleteClass(old);
    const double h = pair.InitializeClass();
    EXPECT_EQ(pair.Sum(h), 0.0) << (bits_of(h) == bits_of(old) ? "same block" : "another block");
    EXPECT_EQ(pair.Multiply(h), 0.0);
    pair.DeleteClass(h);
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
