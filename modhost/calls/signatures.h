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

// An export's signature: each argument 'd' (double) or 's' (const char*), and the result; and what
// it does with handles, where the module declares it. A handle travels as a double: in
// `arguments` and `result` it is a 'd', and its role is kept beside them.
//
//   written        role                                   example
//   >[kind]        makes a handle of that kind (result)   SeriesNew:>[series]   VecNew:d>[vec]
//   [kind] first   takes one as its first argument        SeriesAdd:[series]d>d
//   ~[kind] first  ends it (no call may use it after)     SeriesFree:~[series]>d
//
// A kind is letters, digits and '_'; one module may have any number of kinds. An export may take
// one kind and make another (Clone:[series]>[series]).
struct Signature {
    std::string arguments;
    char result = 'd';
    std::string makes;  // the kind of handle the result is, or empty
    std::string takes;  // the kind of handle the first argument is, or empty
    bool ends = false;  // with `takes`: the call ends that handle

    // "dd>d", or with roles "[series]d>d", "~[series]>d", ">[series]": as parse_signature reads it.
    std::string written() const {
        std::string text = takes.empty() ? arguments : (ends ? "~[" : "[") + takes + "]" + arguments.substr(1);
        return text + ">" + (makes.empty() ? std::string(1, result) : "[" + makes + "]");
    }
    bool has_roles() const { return !makes.empty() || !takes.empty(); }
    bool same_calls(const Signature& other) const { return arguments == other.arguments && result == other.result; }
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
