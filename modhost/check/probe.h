// What every check shares: the options it runs with, the module as it sees it (Probe: the loaded
// module, its exports, and the calls of the current scenario, written out so that a finding can
// be reproduced), the verdicts, and the hostile values passed to exports.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "call_parser.h"
#include "host_loader.h"
#include "module_output.h"
#include "signatures.h"

namespace check {

struct Options {
    Signatures declared;
    std::vector<std::string> sig_words;  // each --sig as given, passed on to children and reproductions
    bool trusted = false, strict = false, only_failed = false, threads = false, child = false, list = false;
    double timeout = 10.0;
    std::string only;
    std::string module;  // as given
    std::string path;    // where it is loaded from
};


std::string shell_quoted(const std::string& word);
// The start of a modhost command line for this module: modhost [--sig ...] MODULE.
std::string modhost_line(const Options& options);
// The command that runs one check in-process, with the options it needs.
std::string in_process_line(const Options& options, const std::string& check);
// A double as a call argument that reads back to the same bits.
std::string written_number(double value);

inline std::uint64_t bits_of(double value) { return std::bit_cast<std::uint64_t>(value); }
inline bool same(double a, double b) { return bits_of(a) == bits_of(b); }

// ---- what a check finds --------------------------------------------------------------------------

enum class Verdict { Ok, Failed, Warning, Skipped };

struct Outcome {
    Verdict verdict = Verdict::Ok;
    std::string message;
};

const char* verdict_word(Verdict verdict);
std::string outcome_line(const std::string& name, const Outcome& outcome);

// ---- the module as a check sees it ---------------------------------------------------------------

struct Export {
    std::string name;
    Signature signature;
    void* address = nullptr;

    bool is_pair_export() const {
        static const std::set<std::string, std::less<>> pair = {
#define DBLKIT_NAME(result, name, parameters, signature) #name,
            DBLKIT_PAIR_EXPORTS(DBLKIT_NAME)
#undef DBLKIT_NAME
        };
        return pair.count(name) != 0;
    }
};

// A scenario longer than this is reproduced by the in-process run rather than a command line.
constexpr std::size_t kLongestReproduction = 48;

// One call as a modhost call line, and the variable its result went to.
struct Line {
    std::string text;
    std::string variable;
    std::uint64_t bits = 0;
};

// The module loaded in this process, its exports, and the calls of the current scenario: a child
// prints each call before making it, so that the parent can name the call that crashed or hung
// and give the command line that replays the scenario.
class Probe {
public:
    Probe(const Options& options, const std::string& check) : options_(options), check_(check) {}

    bool open();
    void close() { module_.close(); }
    const std::string& error() const { return module_.error(); }

    const std::vector<Export>& exports() const { return exports_; }
    const Export* find(std::string_view name) const {
        for (const Export& e : exports_) {
            if (e.name == name) return &e;
        }
        return nullptr;
    }
    bool is_pair_module() const {
        return find("InitializeClass") && find("DeleteClass") && find("SetValues") && find("Multiply") && find("Sum");
    }
    // The pair exports that the module lacks.
    std::vector<std::string> missing_pair_exports() const {
        std::vector<std::string> missing;
#define DBLKIT_MISSING(result, name, parameters, signature) \
    if (!find(#name)) missing.push_back(#name);
        DBLKIT_PAIR_EXPORTS(DBLKIT_MISSING)
#undef DBLKIT_MISSING
        return missing;
    }
    // An export of no arguments returning a double: taken as one that makes an object and
    // returns its handle (InitializeClass, SeriesNew).
    const Export* maker() const {
        if (const Export* e = find("InitializeClass")) return e;
        for (const Export& e : exports_) {
            if (e.signature.arguments.empty() && e.signature.result == 'd') return &e;
        }
        return nullptr;
    }

    // A new scenario: the lines that set it up (already run) and nothing else yet.
    void road(std::vector<Line> prefix = {}) {
        scenario_ = std::move(prefix);
        unreproducible_ = false;
        quiet_ = false;
        if (options_.child) {
            std::string text = "road\n";
            for (const Line& line : scenario_) text += "call " + line.text + "\n";
            emit(text);
        }
    }
    const std::vector<Line>& scenario() const { return scenario_; }
    // Many calls follow that are not written out one by one (a finding names the loop).
    void loop(const std::string& what) {
        road();
        loop_ = what;
        quiet_ = unreproducible_ = true;
        if (options_.child) emit("loop " + what + "\nunreproducible\n");
    }
    // What the process ending abnormally from here on means, named in place of the last call
    // (a crash after the unload is not the last call's); an empty cause names the call again.
    void stage(const std::string& cause) {
        if (options_.child) emit("cause " + cause + "\n");
    }
    // A call that a call line cannot express follows (a null text, a pointer into a result).
    void unreproducible() {
        unreproducible_ = true;
        if (options_.child) emit("unreproducible\n");
    }

    double call(const Export& e, const std::vector<RawArgument>& arguments, const std::string& variable = "") {
        note_call(e, arguments, variable);
        const double result = call_export<double>(e.address, arguments, 0);
        if (!variable.empty()) scenario_.back().bits = bits_of(result);
        return result;
    }
    const char* call_text(const Export& e, const std::vector<RawArgument>& arguments) {
        note_call(e, arguments, "");
        return call_export<const char*>(e.address, arguments, 0);
    }
    // By name, for the kit's pair exports.
    double call(std::string_view name, std::vector<double> numbers, const std::string& variable = "") {
        std::vector<RawArgument> arguments;
        for (double n : numbers) arguments.push_back({false, n, nullptr});
        return call(*find(name), arguments, variable);
    }

    // The command line that replays the current scenario, or the in-process run where a call
    // line cannot.
    std::string reproduce() const;

    void fail(const std::string& what) { add(failures_, what + "; " + reproduce()); }
    void fail_plain(const std::string& what) { add(failures_, what); }
    void warn(const std::string& what) { add(warnings_, what); }
    void note(const std::string& what) { notes_.push_back(what); }

    Outcome outcome() const;
    bool failed() const { return !failures_.empty(); }

    const Options& options() const { return options_; }

private:
    static void add(std::vector<std::string>& findings, const std::string& what) {
        if (std::find(findings.begin(), findings.end(), what) == findings.end()) findings.push_back(what);
    }

    static void emit(const std::string& text) { report(text); }

    std::string written(const RawArgument& a);

    void note_call(const Export& e, const std::vector<RawArgument>& arguments, const std::string& variable);

    const Options& options_;
    std::string check_;
    HostModule module_;
    std::vector<Export> exports_;
    std::vector<Line> scenario_;
    bool unreproducible_ = false;
    bool quiet_ = false;
    std::string loop_;
    std::vector<std::string> failures_, warnings_, notes_;
};

inline RawArgument number(double value) { return {false, value, nullptr}; }
inline RawArgument text(const char* value) { return {true, 0.0, value}; }

// ---- hostile values ------------------------------------------------------------------------------

struct Hostile {
    double value;
    bool names_nothing_when_trusted;  // one of the handles that the trusted modules read as no pair
};
std::vector<Hostile> hostile_numbers();

// Arguments for `e` with `hostile` at `position`; every other double gets `handle` in the first
// place (a live object) and 1 elsewhere, every text "ab".
std::vector<RawArgument> filled(const Export& e, std::size_t position, RawArgument hostile, double handle);

inline std::size_t first_double(const Export& e) { return e.signature.arguments.find('d'); }

bool open_or_fail(Probe& probe);
// Opens the module for a check of the pair protocol: false (and closed again) if it does not load
// or has not the pair exports, for which the check has nothing to do.
bool open_pair_module(Probe& probe);
// Opens it so, and binds the pair exports through a second handle of the module, for a check that
// calls them directly, without writing each call out.
bool bind_pair_module(Probe& probe, HostModule& again, PairExports& pair);
// Calls every export once with harmless arguments (a new object's handle first), so that anything
// made on first use (static objects, thread-local objects) exists.
void touch_every_export(Probe& probe, double handle);
// Whether live pair `live` (set to 5 and 6) still reads 30 and 11.
bool intact(Probe& probe, double live);

}  // namespace check
