// What every test shares: loading a module by name from beside the test executable, as a host
// does, and looking at a double's bits.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "host_loader.h"

inline std::string module_path(const std::string& name) {
    return HostModule::executable_dir() + HostModule::file_name(name);
}

inline std::uint64_t bits_of(double value) { return std::bit_cast<std::uint64_t>(value); }
inline double double_of(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// Address bits that a pair handle carries on this build (see common/address_handles.h).
constexpr unsigned kHandleAddressBits = sizeof(void*) == 4 ? 32 : 48;
constexpr double kAddressSpan = sizeof(void*) == 4 ? 4294967296.0 : 281474976710656.0;

// Opens a pair module afresh for each test and closes it afterwards.
class PairModuleTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { open(GetParam()); }

    void open(const std::string& name) {
        ASSERT_TRUE(module.open(module_path(name))) << module.error();
        ASSERT_TRUE(pair.bind(module)) << module.error();
    }

    HostModule module;
    PairExports pair;
};
