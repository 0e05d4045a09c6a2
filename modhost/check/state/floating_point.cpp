// The floating-point environment: rounding, flush-to-zero, denormals-are-zero and the exceptions
// that trap, read from the registers themselves (MXCSR and the x87 control word, or the FPCR).
// The exception flags are sticky results of arithmetic, not settings: they are not read.
#include <cfenv>
#include <cstdint>
#include <string>

#include "state/parts.h"

namespace check::state {
namespace {

// The exceptions that trap: those whose bit in `enabled` is set, in the order the x86 and AArch64
// registers give them (invalid, denormal, divide-by-zero, overflow, underflow, inexact).
[[maybe_unused]] std::string traps(const bool (&enabled)[6]) {
    static const char* const names[] = {"invalid", "denormal", "divide-by-zero", "overflow", "underflow", "inexact"};
    std::string list;
    for (int i = 0; i < 6; ++i) {
        if (enabled[i]) list += (list.empty() ? "" : ", ") + std::string(names[i]);
    }
    return list.empty() ? "none" : list;
}

[[maybe_unused]] const char* rounding(unsigned code, bool arm) {
    static const char* const x86[] = {"to nearest", "downward", "upward", "toward zero"};
    static const char* const aarch64[] = {"to nearest", "upward", "downward", "toward zero"};
    return (arm ? aarch64 : x86)[code & 3];
}

}  // namespace

void add_floating_point(ProcessState& state) {
    auto add = [&](const std::string& part, const std::string& value) { state.add("the floating-point " + part, value); };
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    unsigned mxcsr = 0;
    unsigned short x87 = 0;
    __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
    __asm__ __volatile__("fnstcw %0" : "=m"(x87));
    add("rounding mode (SSE, MXCSR)", rounding(mxcsr >> 13, false));
    add("flush-to-zero (SSE, MXCSR)", mxcsr & 0x8000 ? "on" : "off");
    add("denormals-are-zero (SSE, MXCSR)", mxcsr & 0x40 ? "on" : "off");
    const bool sse_traps[6] = {!(mxcsr & 0x80), !(mxcsr & 0x100), !(mxcsr & 0x200), !(mxcsr & 0x400), !(mxcsr & 0x800), !(mxcsr & 0x1000)};
    add("exceptions that trap (SSE, MXCSR)", traps(sse_traps));
    static const char* const precision[] = {"24 bits", "reserved", "53 bits", "64 bits"};
    add("rounding mode (x87)", rounding(x87 >> 10, false));
    add("precision (x87)", precision[(x87 >> 8) & 3]);
    const bool x87_traps[6] = {!(x87 & 1), !(x87 & 2), !(x87 & 4), !(x87 & 8), !(x87 & 16), !(x87 & 32)};
    add("exceptions that trap (x87)", traps(x87_traps));
#elif defined(__GNUC__) && defined(__aarch64__)
    std::uint64_t fpcr = 0;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    add("rounding mode (FPCR)", rounding(static_cast<unsigned>(fpcr >> 22), true));
    add("flush-to-zero (FPCR)", fpcr & (1u << 24) ? "on" : "off");
    add("default NaN (FPCR)", fpcr & (1u << 25) ? "on" : "off");
    const bool fpcr_traps[6] = {(fpcr & (1u << 8)) != 0,  (fpcr & (1u << 15)) != 0, (fpcr & (1u << 9)) != 0,
                                (fpcr & (1u << 10)) != 0, (fpcr & (1u << 11)) != 0, (fpcr & (1u << 12)) != 0};
    add("exceptions that trap (FPCR)", traps(fpcr_traps));
    add("other FPCR bits", hex(fpcr & ~std::uint64_t{0x03c09f00}));
#else
    add("rounding mode", std::to_string(std::fegetround()));
#if defined(__GLIBC__)
    add("exceptions that trap", hex(static_cast<unsigned>(fegetexcept())));
#endif
#endif
}

}  // namespace check::state
