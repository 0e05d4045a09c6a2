// What every test shares: loading a module from beside the test executable, as a host does, and
// looking at a double's bits.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "address_handles.h"
#include "host_loader.h"

inline std::uint64_t bits_of(double value) { return std::bit_cast<std::uint64_t>(value); }
inline double double_of(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// 2^W: the handles of pairaddr and pairbits carry W = kAddressBits address bits.
constexpr double kAddressSpan = static_cast<double>(std::uint64_t{1} << kAddressBits);

// Expects `h` to name no pair: every export returns +0.0 for it. A pair `live` other than 0.0, set
// to 5 and 6 beforehand, must keep its values.
inline void expect_names_nothing(const PairExports& pair, double h, double live = 0.0) {
    SCOPED_TRACE(::testing::Message() << "handle " << h << " [0x" << std::hex << bits_of(h) << "]");
    const double results[] = {pair.SetValues(h, 3.0, 4.0), pair.Multiply(h), pair.Sum(h), pair.DeleteClass(h)};
    for (double result : results) {
        EXPECT_EQ(result, 0.0);
        EXPECT_FALSE(std::signbit(result));
    }
    if (live != 0.0) {
        EXPECT_EQ(pair.Sum(live), 11.0);
        EXPECT_EQ(pair.Multiply(live), 30.0);
    }
}

// Loads a pair module afresh, dropping the one loaded before. A failure is fatal to the test: call
// it inside ASSERT_NO_FATAL_FAILURE, so that nothing calls into a module that is not there.
inline void load_pair_module(const std::string& name, HostModule& module, PairExports& pair) {
    module.close();
    pair = PairExports{};
    ASSERT_TRUE(module.open(HostModule::beside_executable(name))) << module.error();
    ASSERT_TRUE(pair.bind(module)) << module.error();
}

// Opens a pair module afresh for each test and closes it afterwards.
class PairModuleTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(load_pair_module(GetParam(), module, pair)); }

    HostModule module;
    PairExports pair;
};
