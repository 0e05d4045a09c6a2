// A pair module that trusts its handles, of its own making: the handle is the pair's address as a
// whole number, and nothing is recorded, so pairs left live at unload stay allocated. Only what
// cannot be an address (not a whole number, zero, past the address width) names no pair; any
// other handle is taken as live. Correct for a host that passes only live handles: it must pass
// modhost --check --trusted-handles --threads --strict.
#include <cstdint>
#include <new>

#include "dblkit.h"

DBLKIT_PAIR_EXPORTS(DBLKIT_DECLARE)

namespace {

struct Pair {
    double first = 0.0, second = 0.0;
};

Pair* pair_of(double handle) {
    constexpr double kAddresses = sizeof(void*) == 8 ? 281474976710656.0 : 4294967296.0;  // 2^48, 2^32
    if (!(handle >= 1.0 && handle < kAddresses)) return nullptr;
    const auto address = static_cast<std::uintptr_t>(handle);
    if (static_cast<double>(address) != handle || address % alignof(Pair) != 0) return nullptr;
    return reinterpret_cast<Pair*>(address);
}

}  // namespace

DBLKIT_API double DBLKIT_CALL InitializeClass() {
    Pair* pair = new (std::nothrow) Pair;
    return pair ? static_cast<double>(reinterpret_cast<std::uintptr_t>(pair)) : 0.0;
}

DBLKIT_API double DBLKIT_CALL DeleteClass(double handle) {
    delete pair_of(handle);
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL SetValues(double handle, double a, double b) {
    if (Pair* pair = pair_of(handle)) *pair = {a, b};
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL Multiply(double handle) {
    const Pair* pair = pair_of(handle);
    return pair ? pair->first * pair->second : 0.0;
}

DBLKIT_API double DBLKIT_CALL Sum(double handle) {
    const Pair* pair = pair_of(handle);
    return pair ? pair->first + pair->second : 0.0;
}
