// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// The integer reading of a handle: truncate toward zero to a signed 64-bit integer.
//
// Converting a NaN or an out-of-range double to an integer is undefined in C++, so those are
// range-checked first and read as the pattern with only the top bit set (INT64_MIN), whose low
// 32 and 48 bits are zero. The conversion itself truncates whatever rounding mode the host set.
#pragma once

#include <cmath>
#include <cstdint>

inline std::int64_t handle_integer(double handle) {
    // |handle| < 2^63 is the range whose truncation fits; NaN fails the test. -2^63 itself would
    // truncate to INT64_MIN, which is what the fallback gives anyway.
    if (std::fabs(handle) < 9223372036854775808.0) return static_cast<std::int64_t>(handle);
    return INT64_MIN;
}
