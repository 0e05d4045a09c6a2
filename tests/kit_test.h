// What every test shares: loading a module from beside the test executable, as a host does, and
// looking at a double's bits.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "address_handles.h"
#include "host_loader.h"

inline std::uint64_t bits_of(double value) { return std::bit_cast<std::uint64_t>(value); }
inline double double_of(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// 2^W: the handles of pairaddr and pairbits carry W = kAddressBits address bits.
constexpr double kAddressSpan = static_cast<double>(std::uint64_t{1} << kAddressBits);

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
