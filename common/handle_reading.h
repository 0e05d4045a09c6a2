// The integer reading of a handle: truncate toward zero to a signed 64-bit integer.
//
// Converting a NaN or an out-of-range double to an integer is undefined in C++, so those are
// range-checked first and read as the pattern with only the top bit set (INT64_MIN), whose low
// 32 and 48 bits are zero. The conversion itself truncates whatever rounding mode the host set.
#pragma once

#include <cstdint>

inline std::int64_t handle_integer(double handle) {
    // -2^63 is exact in a double; 2^63 is the first value past the range. NaN fails both tests.
    if (handle >= -9223372036854775808.0 && handle < 9223372036854775808.0) {
        return static_cast<std::int64_t>(handle);
    }
    return INT64_MIN;
}
