// pairgen: what a handle survives of the damage hosts do to numbers. Over a load with a million
// live pairs after some churn, each kind of damage is applied to every live handle, and each
// damaged value (one that differs from the handles it came from) is given to Sum. A damaged value
// that keeps its handle's slot, or is not a whole number in [2^32, 2^46), can never name a pair;
// one that lands on another slot names that slot's pair only if the slot's generation happens to
// be the value's: 1 in 4,194,048, as slots start at generations hashed per slot.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "kit_test.h"

namespace {

// The slot of a whole number below 2^53.
std::uint32_t slot_of(double h) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(h) & 0xffffffu); }
constexpr double kGenerations = 4194048.0;  // 2^8 .. 2^22 - 1

// Live pairs: a million natively; under an emulator or a sanitizer, where each call costs ten
// times more and up, fewer (the same layout, the same bounds, computed from what was seen).
#if defined(KIT_EMULATOR) || defined(KIT_SANITIZE_thread) || defined(KIT_SANITIZE_address)
constexpr std::uint32_t kPairs = 1u << 16;
#else
constexpr std::uint32_t kPairs = 1u << 20;
#endif

// The value read back from `digits` significant decimal digits of text.
double through_text(double value, int digits) {
    char text[40];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, digits - 1);
    double back = 0.0;
    std::from_chars(text, written.ptr, back);
    return back;
}

std::uint64_t high_with_low(double high, double low) {
    return (bits_of(high) & 0xffffffff00000000u) | (bits_of(low) & 0xffffffffu);
}

// One kind of damage: the values it makes of a handle (and, for the mixed halves, of a partner).
struct Damage {
    const char* name;
    void (*apply)(double h, double partner, std::size_t i, std::vector<double>& out);  // h is live[i]
    bool only_elsewhere_by_chance;  // false: the layout leaves it no value on another slot
    bool mixes = false;             // takes a partner: a value equal to either handle is no damage
};

const Damage kDamages[] = {
    {"rounded to single precision",
     [](double h, double, std::size_t, std::vector<double>& out) { out.push_back(static_cast<float>(h)); }, true},
    {"6 significant digits", [](double h, double, std::size_t, std::vector<double>& out) { out.push_back(through_text(h, 6)); }, true},
    {"10 significant digits", [](double h, double, std::size_t, std::vector<double>& out) { out.push_back(through_text(h, 10)); }, true},
    {"14 significant digits", [](double h, double, std::size_t, std::vector<double>& out) { out.push_back(through_text(h, 14)); }, false},
    {"15 significant digits", [](double h, double, std::size_t, std::vector<double>& out) { out.push_back(through_text(h, 15)); }, false},
    {"cut to a 32-bit integer",
     [](double h, double, std::size_t, std::vector<double>& out) {
         const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(h));
         out.push_back(low);                             // unsigned: the low 32 bits
         out.push_back(static_cast<std::int32_t>(low));  // signed: the same, wrapped
     },
     false},
    // Eight bits of each handle, each bit in an eighth of the handles: all 64 in every handle
    // would be 64 million calls, mostly cache misses, for no more kinds of value.
    {"one bit flipped",
     [](double h, double, std::size_t i, std::vector<double>& out) {
         for (std::size_t bit = i % 8; bit < 64; bit += 8) out.push_back(double_of(bits_of(h) ^ std::uint64_t{1} << bit));
     },
     true},
    {"high half of one, low half of another",
     [](double h, double partner, std::size_t, std::vector<double>& out) {
         out.push_back(double_of(high_with_low(h, partner)));
     },
     true, true},
};

// The least k with P(X > k) below 1e-9, X Poisson with mean `mean`.
int poisson_bound(double mean) {
    double term = std::exp(-mean), below = term;
    int k = 0;
    while (1.0 - below > 1e-9 && k < 10000) {
        term *= mean / ++k;
        below += term;
    }
    return k;
}

TEST(PairgenDamage, DamagedHandlesNameNothingButByTheStatedChance) {
    HostModule module;
    PairExports pair;
    ASSERT_NO_FATAL_FAILURE(load_pair_module("pairgen", module, pair));
    // Churn: a quarter more pairs than kept, half as many deleted in a random order, a quarter made
    // again (in freed slots, a generation on), so live slots lie among dead ones.
    std::mt19937_64 random(20261215);
    std::vector<double> live;
    for (std::uint32_t i = 0; i < kPairs / 4 * 5; ++i) live.push_back(pair.InitializeClass());
    std::shuffle(live.begin(), live.end(), random);
    for (std::uint32_t i = 0; i < kPairs / 2; ++i) {
        pair.DeleteClass(live.back());
        live.pop_back();
    }
    for (std::uint32_t i = 0; i < kPairs / 4; ++i) live.push_back(pair.InitializeClass());
    std::vector<bool> slot_live(1u << 24);
    for (double h : live) {
        ASSERT_GE(h, 0x1p32);
        ASSERT_EQ(pair.SetValues(h, 1.0, 1.0), 0.0);
        slot_live[slot_of(h)] = true;
    }
    ASSERT_EQ(live.size(), kPairs);
    // In slot order, so that a damaged value that keeps its slot finds it in the cache.
    std::sort(live.begin(), live.end(), [](double a, double b) { return slot_of(a) < slot_of(b); });
    std::vector<double> partners = live;
    std::shuffle(partners.begin(), partners.end(), random);

    std::printf("%-40s %10s %10s %10s %8s %5s %5s\n", "damage", "values", "elsewhere", "live slot", "expected",
                "named", "bound");
    std::vector<double> damaged;
    for (const Damage& damage : kDamages) {
        SCOPED_TRACE(damage.name);
        long values = 0, elsewhere = 0, on_live_slot = 0, named = 0, named_impossibly = 0;
        for (std::size_t i = 0; i < live.size(); ++i) {
            const double h = live[i], partner = damage.mixes ? partners[i] : h;
            damaged.clear();
            damage.apply(h, partner, i, damaged);
            for (double d : damaged) {
                if (bits_of(d) == bits_of(h) || bits_of(d) == bits_of(partner)) continue;  // not a damage
                ++values;
                const bool names = pair.Sum(d) != 0.0;
                // Another slot: a whole number in [2^32, 2^46) whose slot is neither handle's.
                const bool whole = d >= 0x1p32 && d < 0x1p46 && d == std::floor(d);
                const std::uint32_t slot = whole ? slot_of(d) : 0;
                if (whole && slot != slot_of(h) && slot != slot_of(partner)) {
                    ++elsewhere;
                    on_live_slot += slot_live[slot];
                    named += names;
                } else if (names && named_impossibly++ == 0) {
                    ADD_FAILURE() << "handle " << h << " became " << d << ", which names a pair";
                }
            }
        }
        // A hit is a slot whose generation equals the damaged value's: about on_live_slot / 2^22
        // expected, Poisson. One coincidence of two slots' generations may be met from both sides
        // (a bit flipped in either handle), so the bound is twice the count that a correct build
        // passes all but once in 10^9 runs.
        const double expected = static_cast<double>(on_live_slot) / kGenerations;
        const int bound = 2 * poisson_bound(expected);
        std::printf("%-40s %10ld %10ld %10ld %8.3f %5ld %5d\n", damage.name, values, elsewhere, on_live_slot, expected,
                    named, bound);
        EXPECT_EQ(named_impossibly, 0) << "damaged values that keep the slot or lie outside [2^32, 2^46) named a pair";
        if (!damage.only_elsewhere_by_chance) {
            EXPECT_EQ(elsewhere, 0);
        }
        EXPECT_LE(named, bound) << "of " << on_live_slot << " damaged values on a live pair's slot";
    }
}

}  // namespace
