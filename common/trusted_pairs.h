// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// What pairaddr and pairbits share: the bodies of their five exports, over a handle codec.
//
//   TrustedPairs<encode, decode>   encode: address -> handle;  decode: handle -> address
//
// The modules keep no record of their pairs and trust every handle, with one exception: a handle
// that decodes to address 0 names no pair. It is what InitializeClass returns when it cannot make
// a pair, so a host that carries on with it after a failed creation gets nothing done and 0.0
// back instead of a crash. That test is one predictable branch; any other handle is used as is.
#pragma once

#include <cstdint>

#include "value_pair.h"

template <double (*encode)(std::uintptr_t), std::uintptr_t (*decode)(double)>
struct TrustedPairs {
    static ValuePair* pair_at(double handle) { return reinterpret_cast<ValuePair*>(decode(handle)); }

    // 0.0 when memory runs out, or when the address would not come back from its handle (a
    // pointer wider than the handle carries): the pair is released again.
    static double initialize() noexcept {
        ValuePair* pair = new_value_pair();
        if (pair == nullptr) return 0.0;
        const double handle = encode(reinterpret_cast<std::uintptr_t>(pair));
        if (pair_at(handle) != pair) {
            delete pair;
            return 0.0;
        }
        return handle;
    }

    static double remove(double handle) noexcept {
        delete pair_at(handle);  // address 0: releases nothing
        return 0.0;
    }

    static double set_values(double handle, double a, double b) noexcept {
        if (ValuePair* pair = pair_at(handle)) {
            pair->first = a;
            pair->second = b;
        }
        return 0.0;
    }

    static double multiply(double handle) noexcept {
        const ValuePair* pair = pair_at(handle);
        return pair ? pair->second * pair->first : 0.0;
    }

    static double sum(double handle) noexcept {
        const ValuePair* pair = pair_at(handle);
        return pair ? pair->second + pair->first : 0.0;
    }
};
