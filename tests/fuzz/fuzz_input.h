// What the model-based fuzz targets share: reading operations off the input, and comparing a
// module's result with the model's, bit for bit (any NaN matches any NaN).
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Reads bytes off the input; past its end, zeros.
struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte() { return size ? (--size, *data++) : 0; }
    double raw_double() {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | byte();
        return std::bit_cast<double>(bits);
    }
};

inline void check_result(const char* module, const char* what, double h, double got, double expected) {
    const auto bits = [](double v) { return static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)); };
    if (bits(got) == bits(expected) || (std::isnan(got) && std::isnan(expected))) return;
    std::fprintf(stderr, "%s differs from the model: %s(%.17g [%016llx]) = %.17g, expected %.17g\n", module, what, h,
                 bits(h), got, expected);
    std::abort();
}
