// The kit's own exports give what their names promise, over a table of values: the exact product
// (SampleFunctionNumbers, Multiply) and sum (Sum), and exactly the bytes of two texts joined
// (SampleFunctionCharArrays) in storage that outlives the call; then the same tables again under a
// locale whose decimal separator is a comma, which must change no result.
#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "call_parser.h"
#include "checks.h"

#if defined(_MSC_VER)
#define CHECK_NOINLINE __declspec(noinline)
#else
#define CHECK_NOINLINE __attribute__((noinline))
#endif

namespace check {
namespace {

// One result of a kit export: the call, the result as shown, and what is wrong with it (empty
// when it is right).
struct Observation {
    std::string name;  // of the export
    std::string call;
    std::string result;
    std::string wrong;
};

struct Operands {
    double a, b;
};

// Values whose product and sum are the same whether a module rounds once or, with x87
// arithmetic, twice; with signed zeros, infinities, NaNs, overflow and subnormal results.
std::vector<Operands> operand_table() {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    return {
        {3.0, 4.0},   {-1.5, 2.0},   {0.1, 3.0},    {1.0 / 3.0, 3.0},  {0.1, 0.2},
        {1.1, 1.1},   {-7.25, 0.1},  {1e16, 3.3},   {123456.789, 0.001}, {9007199254740992.0, 1.0},
        {0.0, -5.0},  {-0.0, -0.0},  {inf, 0.0},    {-inf, -2.0},      {nan, 1.0},
        {1e308, 10.0}, {std::numeric_limits<double>::min(), 0.5}, {1.5, 5e-324}, {1e-300, 1e-300},
    };
}

std::string shown(double value) { return std::isnan(value) ? "a NaN" : written_number(value); }

// The observation of a number result against the IEEE result (any NaN for a NaN).
Observation number_result(const std::string& name, const std::string& call, double got, double expected, const char* what) {
    Observation seen{name, call, std::isnan(got) ? "NaN" : written_number(got), ""};
    if (std::isnan(expected) ? !std::isnan(got) : !same(got, expected)) {
        seen.wrong = call + " gave " + shown(got) + ", not " + shown(expected) + " (" + what + ")";
    }
    return seen;
}

void observe_numbers(Probe& probe, bool replayable, std::vector<Observation>& seen) {
    const Export* numbers = probe.find("SampleFunctionNumbers");
    if (numbers == nullptr) return;
    for (const Operands& o : operand_table()) {
        probe.road();
        if (!replayable) probe.unreproducible();
        const double got = probe.call(*numbers, {number(o.a), number(o.b)});
        const volatile double product = o.a * o.b;  // stored: rounded to double on every target
        seen.push_back(number_result(numbers->name, probe.scenario().back().text, got, product, "the product of its arguments"));
        if (!seen.back().wrong.empty() && replayable) probe.fail(seen.back().wrong);
    }
}

void observe_pairs(Probe& probe, bool replayable, std::vector<Observation>& seen) {
    if (!probe.is_pair_module()) return;
    for (const Operands& o : operand_table()) {
        probe.road();
        if (!replayable) probe.unreproducible();
        const double h = probe.call("InitializeClass", {}, "h");
        probe.call("SetValues", {h, o.a, o.b});
        const std::string after = " after " + probe.scenario().back().text;
        const volatile double product = o.b * o.a, sum = o.b + o.a;
        const double got_product = probe.call("Multiply", {h}), got_sum = probe.call("Sum", {h});
        seen.push_back(number_result("Multiply", "Multiply(h)" + after, got_product, product, "the product"));
        if (!seen.back().wrong.empty() && replayable) probe.fail(seen.back().wrong);
        seen.push_back(number_result("Sum", "Sum(h)" + after, got_sum, sum, "the sum"));
        if (!seen.back().wrong.empty() && replayable) probe.fail(seen.back().wrong);
        probe.call("DeleteClass", {h});
    }
}

// Writes over this thread's stack below the caller, deeper than an export's frame goes, and
// returns the lowest address written.
CHECK_NOINLINE std::uintptr_t overwrite_stack(int depth) {
    volatile char frame[1024];
    for (volatile char& c : frame) c = 'Z';
    std::uintptr_t lowest = reinterpret_cast<std::uintptr_t>(&frame[0]);
    if (depth > 0) lowest = std::min(lowest, overwrite_stack(depth - 1));
    return lowest;
}

struct TextResult {
    const char* text;
    bool in_dead_frame;  // it pointed into the stack below the caller: the export's own frame
};

// Calls a text export, then calls deep (so that a frame the export left is overwritten) before
// the result is read. Its own frame holds nothing that a module could point to.
CHECK_NOINLINE TextResult call_then_go_deep(Probe& probe, const Export& e, const std::vector<RawArgument>& arguments) {
    volatile char here = 0;  // above every frame of the call
    const char* text = probe.call_text(e, arguments);
    const std::uintptr_t lowest = overwrite_stack(64);
    const auto at = reinterpret_cast<std::uintptr_t>(text);
    return {text, text != nullptr && at >= lowest && at < reinterpret_cast<std::uintptr_t>(&here)};
}

const char* const kDeadFrame =
    "points into the stack below its caller, into the export's own frame, which is gone once it returns: keep "
    "the text in storage that outlives the call (a module-wide string)";

// The observation of a text result against `expected`, reading no further than its NUL or one
// byte past the expected length.
Observation text_result(const std::string& call, const TextResult& got, const std::string& expected) {
    Observation seen{"SampleFunctionCharArrays", call, "", ""};
    if (got.text == nullptr) {
        seen.result = "null";
        seen.wrong = call + " returned a null pointer, not " + quote_text(expected);
        return seen;
    }
    std::size_t length = 0;
    while (length <= expected.size() && got.text[length] != '\0') ++length;
    const std::string read(got.text, length);
    seen.result = got.in_dead_frame ? "a pointer into the export's frame" : "\"" + shown_input(read) + "\"";
    if (got.in_dead_frame) {
        seen.wrong = "the text result of " + call + " " + kDeadFrame;
    } else if (read == expected) {
        return seen;
    } else if (length > expected.size() && read.starts_with(expected)) {
        seen.wrong = call + " returned \"" + shown_input(expected) + "\" followed by \"" +
                     shown_input(read.substr(expected.size())) + "...\", not by a NUL: the text is not terminated after its " +
                     std::to_string(expected.size()) + " bytes";
    } else {
        seen.wrong = call + " returned \"" + shown_input(read) + "\" (" + (length > expected.size() ? "more than " : "") +
                     std::to_string(length - (length > expected.size() ? 1 : 0)) + " bytes), not \"" + shown_input(expected) +
                     "\" (" + std::to_string(expected.size()) + " bytes): the first text, then the second";
    }
    return seen;
}

void observe_texts(Probe& probe, bool replayable, std::vector<Observation>& seen) {
    const Export* join = probe.find("SampleFunctionCharArrays");
    if (join == nullptr) return;
    // Short texts again after long ones: a result that misses its NUL shows there too, where the
    // storage of a longer one is reused.
    struct Pair {
        std::string a, b;
    };
    const std::vector<Pair> table = {
        {"ab", "cd"}, {"cd", "ab"}, {"", "xyz"}, {"abc", ""}, {"\x80\xff", "\xc3\xa9\xe2\x82\xac"}, {"", ""},
        {std::string(5000, 'x'), "b"}, {"a", std::string(5000, 'y')}, {"ab", "cd"}, {"", ""},
    };
    probe.road();
    if (!replayable) probe.unreproducible();
    auto observe = [&](const char* a, const char* b, const std::string& expected) {
        const TextResult got = call_then_go_deep(probe, *join, {text(a), text(b)});
        if (got.in_dead_frame) probe.unreproducible();  // a call line reads the result at once, before the frame is reused
        seen.push_back(text_result(probe.scenario().back().text, got, expected));
        if (!seen.back().wrong.empty() && replayable) probe.fail(seen.back().wrong);
        return seen.back().wrong.empty() ? got.text : nullptr;
    };
    for (const Pair& p : table) observe(p.a.c_str(), p.b.c_str(), p.a + p.b);
    // Its own previous result as both texts, a pointer into it, and it as the second text.
    const char* hello = observe("hello", "world", "helloworld");
    probe.unreproducible();
    const char* twice = hello ? observe(hello, hello, "helloworldhelloworld") : nullptr;
    const char* tail = twice ? observe(twice + 2, "", "lloworldhelloworld") : nullptr;
    if (tail != nullptr) observe("", tail, "lloworldhelloworld");
}

// The exports of the module's own that take or return a text (a number read from a text, or
// written to one): their meaning is unknown, so each is only observed, with every double 1.5
// (past a made object's handle) and every text "1.5".
void observe_own(Probe& probe, std::vector<Observation>& seen) {
    const Export* maker = probe.maker();
    for (const Export& e : probe.exports()) {
        if (kit_signatures().count(e.name) != 0) continue;
        if (e.signature.result != 's' && e.signature.arguments.find('s') == std::string::npos) continue;
        probe.road();
        probe.unreproducible();
        const double handle = maker ? probe.call(*maker, {}, "h") : 0.0;
        std::vector<RawArgument> arguments = filled(e, std::string::npos, {}, handle);
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            if (arguments[i].is_text) {
                arguments[i].text = "1.5";
            } else if (maker == nullptr || i != first_double(e)) {
                arguments[i].number = 1.5;
            }
        }
        std::string result;
        if (e.signature.result == 's') {
            const char* text = probe.call_text(e, arguments);
            result = text == nullptr ? "null" : quote_text(text);
        } else {
            const double number = probe.call(e, arguments);
            result = std::isnan(number) ? "NaN" : written_number(number);
        }
        seen.push_back({e.name, probe.scenario().back().text, result, ""});
    }
}

// Every observation of the kit's exports, in one order.
std::vector<Observation> observe_all(Probe& probe, bool replayable) {
    std::vector<Observation> seen;
    observe_numbers(probe, replayable, seen);
    observe_pairs(probe, replayable, seen);
    observe_texts(probe, replayable, seen);
    return seen;
}

// A locale whose decimal separator is a comma, set for the C library and, where the C++ library
// has it, as C++'s global locale (which streams take); its name, or empty when none is installed.
std::string set_comma_locale() {
    static const char* const names[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8",
                                        "fr_FR",       "nl_NL.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8", "ru_RU.UTF-8",
                                        "German_Germany.1252", "de-DE", "French_France.1252", "fr-FR"};
    for (const char* name : names) {
        if (std::setlocale(LC_ALL, name) == nullptr) continue;
        if (std::strcmp(std::localeconv()->decimal_point, ",") != 0) continue;
        try {
            std::locale::global(std::locale(name));
        } catch (const std::runtime_error&) {
            // This C++ library knows only the "C" locale: the C library's is set.
        }
        return name;
    }
    std::setlocale(LC_ALL, "C");
    return {};
}

void restore_c_locale() {
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
}

}  // namespace

std::string results_skip_reason(const Probe& probe) {
    if (probe.find("SampleFunctionNumbers") || probe.find("SampleFunctionCharArrays") || probe.is_pair_module()) return {};
    for (const Export& e : probe.exports()) {
        if (e.signature.result == 's') return {};
    }
    return "no kit export to check (SampleFunctionNumbers, SampleFunctionCharArrays, the pair exports) and no "
           "text result";
}

void check_results(Probe& probe) {
    if (!open_or_fail(probe)) return;
    const std::vector<Observation> seen = observe_all(probe, true);
    // Exports of the module's own (--sig): their meaning is unknown, but a text result must
    // outlive the call.
    for (const Export& e : probe.exports()) {
        if (e.signature.result != 's' || kit_signatures().count(e.name) != 0) continue;
        const Export* maker = probe.maker();
        probe.road();
        const double handle = maker ? probe.call(*maker, {}, "h") : 0.0;
        if (call_then_go_deep(probe, e, filled(e, std::string::npos, {}, handle)).in_dead_frame) {
            probe.unreproducible();
            probe.fail("the text result of " + probe.scenario().back().text + " " + kDeadFrame);
        }
    }
    for (const char* name : {"SampleFunctionNumbers", "SampleFunctionCharArrays"}) {
        if (!probe.find(name) && (probe.find("SampleFunctionNumbers") || probe.find("SampleFunctionCharArrays"))) {
            probe.note(std::string(name) + " is missing: its results are not checked");
        }
    }
    probe.note(std::to_string(seen.size()) + " results of the kit's exports");
    probe.close();
}

std::string locale_skip_reason(const Probe& probe) {
    const bool takes_text = std::any_of(probe.exports().begin(), probe.exports().end(), [](const Export& e) {
        return e.signature.arguments.find('s') != std::string::npos;
    });
    if (std::string why = results_skip_reason(probe); !why.empty() && !takes_text) return why + " or text argument";
    const std::string name = set_comma_locale();
    restore_c_locale();
    if (name.empty()) {
        return "no locale with a decimal comma is installed (tried de_DE.UTF-8, fr_FR.UTF-8 and others; on "
               "Debian: apt-get install locales, then localedef -i de_DE -f UTF-8 de_DE.UTF-8)";
    }
    return {};
}

void check_locale(Probe& probe) {
    // The same calls in the "C" locale and under the comma locale (the module loaded under it, in
    // case it reads the locale when it loads): any result that differs comes from the locale.
    // The module's own exports too, observed in a load of their own in each locale, and in the
    // "C" locale twice: a result that differs between two such loads (a count, an address) does
    // not come from the locale, and is not compared.
    auto observe = [&] {
        std::vector<Observation> seen;
        if (!open_or_fail(probe)) return seen;
        seen = observe_all(probe, false);
        observe_own(probe, seen);
        probe.close();
        return seen;
    };
    const std::vector<Observation> plain = observe(), plain_again = observe();
    const std::string name = set_comma_locale();
    if (name.empty()) return;
    const std::vector<Observation> comma = observe();
    restore_c_locale();
    if (probe.failed()) return;  // it does not load
    // An export already wrong in the "C" locale is the results check's finding (and may give
    // other wrong results on each run).
    std::set<std::string> wrong;
    for (const Observation& seen : plain) {
        if (!seen.wrong.empty()) wrong.insert(seen.name);
    }
    for (const std::string& e : wrong) probe.note(e + " is wrong in the \"C\" locale already: not compared");
    for (std::size_t i = 0; i < plain.size() && i < comma.size(); ++i) {
        if (plain[i].result == comma[i].result || wrong.count(plain[i].name) != 0) continue;
        if (i >= plain_again.size() || plain_again[i].result != plain[i].result) continue;
        probe.fail_check(comma[i].call + " gives " + comma[i].result + " under the locale " + name +
                         ", whose decimal separator is a comma, and " + plain[i].result +
                         " in the \"C\" locale: the module reads or writes numbers through the C library's locale "
                         "(strtod, printf, streams), which a host may set; convert with std::to_chars and "
                         "std::from_chars, which do not depend on it");
    }
    probe.note("the same " + std::to_string(comma.size()) + " results under " + name);
}

}  // namespace check
