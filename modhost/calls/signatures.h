// Export signatures as modhost reads them (--sig Name:ARGS>R), the kit's own seven, and a call of
// an export of any such signature. Shared by modhost's calls and its --check.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dblkit.h"

// An export's signature: each argument 'd' (double) or 's' (const char*), and the result.
struct Signature {
    std::string arguments;
    char result = 'd';

    std::string written() const { return arguments + ">" + result; }  // "dd>d"
};

using Signatures = std::map<std::string, Signature, std::less<>>;

// The kit's exports, from the one list in dblkit.h.
const Signatures& kit_signatures();

constexpr std::size_t kMaxArguments = 4;

// --sig Name:ARGS>R into `declared`. False, with the reason in `error`, for a malformed signature, a
// name that no call can use, or one that contradicts an export the kit knows or an earlier --sig.
bool parse_signature(const std::string& text, Signatures& declared, std::string& error);

// An argument or a result: a double, or a text (a null pointer kept as such).
struct Value {
    bool is_text = false;
    bool is_null = false;  // a text result that was a null pointer: printed and passed as null
    double number = 0.0;
    std::string text;

    const char* pointer() const { return is_null ? nullptr : text.c_str(); }
};

// An argument as passed: a double or a pointer, taken as it is (the checker passes pointers into a
// module's own results, which a Value's copy could not).
struct RawArgument {
    bool is_text = false;
    double number = 0.0;
    const char* text = nullptr;
};

// Calls `address` as a C function of the given argument kinds and result type R. Every argument
// keeps its own type (a double travels differently from a pointer), so each combination of up
// to four arguments is a distinct function type.
template <class R, class... Passed>
R call_export(void* address, const std::vector<RawArgument>& values, std::size_t next, Passed... passed) {
    if constexpr (sizeof...(Passed) < kMaxArguments) {
        if (next < values.size()) {
            const RawArgument& v = values[next];
            if (v.is_text) return call_export<R>(address, values, next + 1, passed..., v.text);
            return call_export<R>(address, values, next + 1, passed..., v.number);
        }
    }
    return reinterpret_cast<R(DBLKIT_CALL*)(Passed...)>(address)(passed...);
}

inline std::vector<RawArgument> raw_arguments(const std::vector<Value>& values) {
    std::vector<RawArgument> raw;
    for (const Value& v : values) raw.push_back({v.is_text, v.number, v.is_text ? v.pointer() : nullptr});
    return raw;
}
