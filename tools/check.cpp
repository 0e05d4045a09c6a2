/*
 * Runs modhost's checks on one module. Each check drives the exports through a Probe with ordinary
 * and hostile arguments, and the Probe gathers failures, warnings and notes into one Outcome.
 * Without --only, run_check runs every check of kChecks in order, each in a child process of this
 * same program started with --child. judge_child then reads that child's stdout, where the Probe
 * wrote each scenario's start and each call before making it, so a crash or hang can be pinned to
 * a call. With --only the check runs in this process and prints its outcome line. A child exits 0
 * after printing, so a nonzero exit or a missing verdict line means it did not finish.
 */
#include "check.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <malloc.h>
#include <unistd.h>
#endif

#include "call_parser.h"
#include "child_process.h"
#include "export_table.h"
#include "host_loader.h"
#include "signatures.h"

namespace {

// Exit status when a check failed, or when one warned under --strict.
constexpr int kExitFailed = 1;
// Exit status for a bad command line, such as an unknown check name or a --timeout out of range.
constexpr int kExitUsage = 2;

// The parsed command line. Each Probe holds it by reference, so it must outlive every Probe made
// from it.
struct Options {
    Signatures declared;
    std::vector<std::string> sig_words;  // each --sig as given, passed on to children and reproductions
    // child marks a run made for a parent process: the Probe then prints its scenario lines to
    // stdout. list prints the checks and exits.
    bool trusted = false, strict = false, only_failed = false, threads = false, child = false, list = false;
    // Seconds given to run_child for each child and to the description of how it ended; run_check
    // accepts only values above 0 and up to 3600.
    double timeout = 10.0;
    std::string only;
    std::string module;  // as given
    std::string path;    // where it is loaded from
};

// Returns the word bare when it is non-empty and made only of the listed characters. Otherwise it
// wraps the word in single quotes and writes each ' as '\'' inside them, so it's becomes 'it'\''s'
// and the empty word becomes ''.
std::string shell_quoted(const std::string& word) {
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./:=@+,") ==
                             std::string::npos) {
        return word;
    }
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The start of a modhost command line for this module: modhost [--sig ...] MODULE.
std::string modhost_line(const Options& options) {
    std::string line = "modhost";
    for (const std::string& sig : options.sig_words) line += " --sig " + shell_quoted(sig);
    return line + " " + shell_quoted(options.path);
}

// Reruns one check alone in this process with the same flags. Without --child that run prints only
// its outcome line, and for a check that crashes it gives a debugger one process to follow.
std::string in_process_line(const Options& options, const std::string& check) {
    std::string line = "modhost --check --only " + check;
    if (options.trusted) line += " --trusted-handles";
    if (options.threads) line += " --threads";
    for (const std::string& sig : options.sig_words) line += " --sig " + shell_quoted(sig);
    return line + " " + shell_quoted(options.path);
}

// A double as a call argument that reads back to the same bits.
std::string written_number(double value) {
    // A NaN skips the text form and always takes the bits form, which keeps its sign and payload.
    if (!std::isnan(value)) {
        char text[64];
        // to_chars without a format gives the shortest text that reads back to the same double,
        // such as 0.1 or 1e+300. Reading it back with parse_number confirms that the call language
        // takes the token to the same bits.
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
        const std::string written(text, end);
        double back = 0.0;
        if (parse_number(written, back) && std::bit_cast<std::uint64_t>(back) == std::bit_cast<std::uint64_t>(value)) {
            return written;
        }
    }
    // The form for NaNs and for any value the call language reads back differently. The default
    // NaN, for example, is written as bits:0x7ff8000000000000.
    char bits[40];
    std::snprintf(bits, sizeof bits, "bits:0x%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
    return bits;
}

std::uint64_t bits_of(double value) { return std::bit_cast<std::uint64_t>(value); }
// Compares bit patterns, so -0.0 differs from 0.0, and a NaN equals another NaN only when their
// bits match.
bool same(double a, double b) { return bits_of(a) == bits_of(b); }

// ---- what a check finds --------------------------------------------------------------------------

enum class Verdict { Ok, Failed, Warning, Skipped };

struct Outcome {
    Verdict verdict = Verdict::Ok;
    std::string message;
};

// These words begin every outcome line. judge_child finds them at the start of a child's line to
// recover its verdict, so both sides change together.
const char* verdict_word(Verdict verdict) {
    switch (verdict) {
        case Verdict::Ok: return "ok";
        case Verdict::Failed: return "FAILED";
        case Verdict::Warning: return "warning";
        case Verdict::Skipped: return "skipped";
    }
    return "?";
}

// Gives, for example, "FAILED pairs: message", or just "ok load" when the outcome carries no
// message.
std::string outcome_line(const std::string& name, const Outcome& outcome) {
    std::string line = std::string(verdict_word(outcome.verdict)) + " " + name;
    if (!outcome.message.empty()) line += ": " + outcome.message;
    return line;
}

// ---- the module as a check sees it ---------------------------------------------------------------

struct Export {
    std::string name;
    Signature signature;
    void* address = nullptr;

    // Tells whether the name is one of DBLKIT_PAIR_EXPORTS. The set is built from that macro list
    // once, on the first call.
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
    // text is the call as a call line, and variable is the name its result went to, or empty. bits
    // holds that result's pattern, so a later argument with the same bits is written as the
    // variable's name.
    std::string text;
    std::string variable;
    std::uint64_t bits = 0;
};

// The module loaded in this process, its exports, and the calls of the current scenario: a child
// prints each call before making it, so that the parent can name the call that crashed or hung
// and give the command line that replays the scenario.
class Probe {
public:
    // check is the check's name, which reproduce puts into the in-process command line.
    Probe(const Options& options, const std::string& check) : options_(options), check_(check) {}

    // Clears exports first, so a reopen starts from nothing, then looks up each kit signature and
    // then each --sig. A name already found is not added again, so a kit signature wins over a
    // --sig of the same name. A name the module does not export is left out.
    bool open() {
        exports_.clear();
        if (!module_.open(options_.path)) return false;
        auto add = [&](const std::string& name, const Signature& signature) {
            if (find(name) != nullptr) return;
            void* address = module_.symbol(name.c_str());
            if (address != nullptr) exports_.push_back({name, signature, address});
        };
        for (const auto& [name, signature] : kit_signatures()) add(name, signature);
        for (const auto& [name, signature] : options_.declared) add(name, signature);
        return true;
    }
    void close() { module_.close(); }
    const std::string& error() const { return module_.error(); }

    const std::vector<Export>& exports() const { return exports_; }
    const Export* find(std::string_view name) const {
        for (const Export& e : exports_) {
            if (e.name == name) return &e;
        }
        return nullptr;
    }
    // All five must resolve; a module with only some of them is not treated as a pair module by
    // any check.
    bool is_pair_module() const {
        return find("InitializeClass") && find("DeleteClass") && find("SetValues") && find("Multiply") && find("Sum");
    }
    // An export of no arguments returning a double: taken as one that makes an object and
    // returns its handle (InitializeClass, SeriesNew).
    const Export* maker() const {
        // InitializeClass wins over any other export that takes no argument and returns a double.
        // Without it, the first such export in the order open added them is used.
        if (const Export* e = find("InitializeClass")) return e;
        for (const Export& e : exports_) {
            if (e.signature.arguments.empty() && e.signature.result == 'd') return &e;
        }
        return nullptr;
    }

    // A new scenario: the lines that set it up (already run) and nothing else yet.
    void road(std::vector<Line> prefix = {}) {
        // The prefix lines have already run. In child mode they are printed again as call lines
        // after "road", so judge_child's call list restarts with exactly them.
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
        // road() first clears the scenario and quiet_. Setting quiet_ then makes note_call
        // collapse every following call into a single "(what)" line. The loop is marked
        // unreproducible, so reproduce gives the in-process command.
        road();
        loop_ = what;
        quiet_ = unreproducible_ = true;
        if (options_.child) emit("loop " + what + "\nunreproducible\n");
    }
    // A call that a call line cannot express follows (a null text, a pointer into a result).
    void unreproducible() {
        // Stays set until the next road or loop.
        unreproducible_ = true;
        if (options_.child) emit("unreproducible\n");
    }

    // note_call records the call, and in child mode prints it, before the call is made, so a crash
    // inside leaves it as the last call line. Only a result that goes to a variable keeps its bits
    // for written() to recognise later.
    double call(const Export& e, const std::vector<RawArgument>& arguments, const std::string& variable = "") {
        note_call(e, arguments, variable);
        const double result = call_export<double>(e.address, arguments, 0);
        if (!variable.empty()) scenario_.back().bits = bits_of(result);
        return result;
    }
    // Returns the module's own pointer; nothing is copied here, so the caller must read it before
    // it changes.
    const char* call_text(const Export& e, const std::vector<RawArgument>& arguments) {
        note_call(e, arguments, "");
        return call_export<const char*>(e.address, arguments, 0);
    }
    // By name, for the kit's pair exports.
    double call(std::string_view name, std::vector<double> numbers, const std::string& variable = "") {
        // Every number goes in as a double argument. The named export must be among exports(), and
        // callers use this form only once is_pair_module() holds.
        std::vector<RawArgument> arguments;
        for (double n : numbers) arguments.push_back({false, n, nullptr});
        return call(*find(name), arguments, variable);
    }

    // The command line that replays the current scenario, or the in-process run where a call
    // line cannot.
    std::string reproduce() const {
        // More than 48 lines, or any line a call line cannot carry, gives the in-process command.
        // Otherwise the result is modhost_line plus each recorded call as one shell-quoted word,
        // such as modhost ./x.so 'h = InitializeClass()' 'SetValues(h, 3, 4)'.
        std::string line = "reproduce: ";
        if (unreproducible_ || scenario_.size() > kLongestReproduction) return line.append(in_process_line(options_, check_));
        line.append(modhost_line(options_));
        for (const Line& l : scenario_) line.append(" ").append(shell_quoted(l.text));
        return line;
    }

    // fail adds the reproduction to the finding. fail_plain is for findings that no call sequence
    // replays, such as the export table, memory growth and thread runs.
    void fail(const std::string& what) { add(failures_, what + "; " + reproduce()); }
    void fail_plain(const std::string& what) { add(failures_, what); }
    // Warnings carry no reproduction; notes show only in an Ok outcome.
    void warn(const std::string& what) { add(warnings_, what); }
    void note(const std::string& what) { notes_.push_back(what); }

    // Failures outrank warnings, and notes show only when there are neither. Three failures, for
    // example, read as the first one followed by "(and 2 more)".
    Outcome outcome() const {
        auto summary = [](const std::vector<std::string>& findings) {
            std::string text = findings.front();
            if (findings.size() > 1) text += " (and " + std::to_string(findings.size() - 1) + " more)";
            return text;
        };
        if (!failures_.empty()) return {Verdict::Failed, summary(failures_)};
        if (!warnings_.empty()) return {Verdict::Warning, summary(warnings_)};
        std::string text;
        for (const std::string& n : notes_) text += (text.empty() ? "" : "; ") + n;
        return {Verdict::Ok, text};
    }
    bool failed() const { return !failures_.empty(); }

    const Options& options() const { return options_; }

private:
    // An identical finding is kept once, so one hit on every pass of a loop counts as one finding.
    static void add(std::vector<std::string>& findings, const std::string& what) {
        if (std::find(findings.begin(), findings.end(), what) == findings.end()) findings.push_back(what);
    }

    // Flushes at once, so the parent already holds each line if the next call kills this process.
    static void emit(const std::string& text) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }

    // A number whose bits match a variable's recorded result is written as that variable's name,
    // using the first such line, so a handle reads as h rather than as its value. Other numbers go
    // through written_number.
    std::string written(const RawArgument& a) {
        if (!a.is_text) {
            for (const Line& l : scenario_) {
                if (!l.variable.empty() && l.bits == bits_of(a.number)) return l.variable;
            }
            return written_number(a.number);
        }
        // A null text has no call-line form. It marks the scenario unreproducible, and "null"
        // shows only in messages.
        if (a.text == nullptr) {
            unreproducible();
            return "null";
        }
        const std::size_t length = std::strlen(a.text);
        // A text over 256 bytes is shown as its first 8 bytes and its length. The line no longer
        // carries the text, so the scenario is marked unreproducible.
        if (length > 256) {
            unreproducible();
            return "\"" + std::string(a.text, 8) + "...\" (" + std::to_string(length) + " bytes)";
        }
        return quote_text(a.text);
    }

    void note_call(const Export& e, const std::vector<RawArgument>& arguments, const std::string& variable) {
        // In a loop a single line stands for every call and nothing is printed, so a 100,000-call
        // loop writes no call lines to the parent.
        if (quiet_) {
            scenario_.assign(1, Line{"(" + loop_ + ")", variable, 0});
            return;
        }
        std::string text = variable.empty() ? "" : variable + " = ";
        text += e.name + "(";
        for (std::size_t i = 0; i < arguments.size(); ++i) text += (i == 0 ? "" : ", ") + written(arguments[i]);
        text += ")";
        scenario_.push_back({text, variable, 0});
        if (options_.child) emit("call " + text + "\n");
    }

    // A reference to the Options given to the constructor.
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

// Builds a RawArgument from its three parts: whether it is a text, its number and its text
// pointer.
RawArgument number(double value) { return {false, value, nullptr}; }
RawArgument text(const char* value) { return {true, 0.0, value}; }

// ---- hostile values ------------------------------------------------------------------------------

struct Hostile {
    double value;
    bool names_nothing_when_trusted;  // one of the handles that the trusted modules read as no pair
};

// Values at the edges of a double. names_nothing_when_trusted marks the zeros, the infinities, the
// default NaNs, 2^63 and 2^64. Under --trusted-handles these are the only values check_numbers
// passes in a handle's place.
std::vector<Hostile> hostile_numbers() {
    auto from_bits = [](std::uint64_t bits) { return std::bit_cast<double>(bits); };
    // 2^53, where consecutive doubles lie 2 apart, so two53 + 2.0 is the next double above two53.
    const double two53 = 9007199254740992.0;
    return {
        {0.0, true},
        {-0.0, true},
        {std::numeric_limits<double>::infinity(), true},
        {-std::numeric_limits<double>::infinity(), true},
        {from_bits(0x7ff8000000000000), true},  // the default NaNs
        {from_bits(0xfff8000000000000), true},
        {9223372036854775808.0, true},   // 2^63
        {18446744073709551616.0, true},  // 2^64
        {from_bits(0x7ff8000000000001), false},  // NaNs with payloads, quiet and signalling
        {from_bits(0xfff8000000000001), false},
        {from_bits(0x7ff0000000000001), false},
        {from_bits(0xfff0000000000001), false},
        {from_bits(0x7fffffffffffffff), false},
        {from_bits(0x0000000000000001), false},  // the smallest subnormal, both signs
        {from_bits(0x8000000000000001), false},
        {std::numeric_limits<double>::min(), false},
        {two53 - 1.0, false},
        {two53, false},
        {two53 + 2.0, false},
        {-1.0, false},
        {1.0, false},
        {2.0, false},
        {0.5, false},
        {-0.5, false},
        {1.5, false},
        {std::numeric_limits<double>::max(), false},
        {-std::numeric_limits<double>::max(), false},
    };
}

// Arguments for `e` with `hostile` at `position`; every other double gets `handle` in the first
// place (a live object) and 1 elsewhere, every text "ab".
std::vector<RawArgument> filled(const Export& e, std::size_t position, RawArgument hostile, double handle) {
    std::vector<RawArgument> arguments;
    // Only the first argument that is not a text gets handle, even when that place holds the
    // hostile value. For signature "dd" at position 0, for example, the second double gets 1.0,
    // not the handle. Position npos matches no index, so it fills every place normally.
    bool first_double = true;
    for (std::size_t i = 0; i < e.signature.arguments.size(); ++i) {
        const bool is_text = e.signature.arguments[i] == 's';
        if (i == position) {
            arguments.push_back(hostile);
        } else if (is_text) {
            arguments.push_back(text("ab"));
        } else {
            arguments.push_back(number(first_double ? handle : 1.0));
        }
        if (!is_text) first_double = false;
    }
    return arguments;
}

// The index of the first double argument, or npos when the export takes none. check_numbers treats
// that place as the handle's.
std::size_t first_double(const Export& e) { return e.signature.arguments.find('d'); }

// ---- the checks ----------------------------------------------------------------------------------

using CheckFn = void (*)(Probe&);

// With needs_load set, run_here first opens the module to find a skip reason, and run_check skips
// the check once "load" has failed.
struct CheckInfo {
    const char* name;
    const char* what;
    CheckFn run;
    bool needs_load;
};

bool open_or_fail(Probe& probe) {
    if (probe.open()) return true;
    // Both the path and the loader's message go through shown_path before they are printed.
    probe.fail_plain("cannot load " + shown_path(probe.options().path) + ": " + shown_path(probe.error()));
    return false;
}

// Opens the module for a check of the pair protocol: false (and closed again) if it does not load
// or has not the pair exports, for which the check has nothing to do.
bool open_pair_module(Probe& probe) {
    // A module that loads but lacks the pair exports is closed without a finding, so the pair
    // checks have nothing to do.
    if (!open_or_fail(probe)) return false;
    if (probe.is_pair_module()) return true;
    probe.close();
    return false;
}

void check_load(Probe& probe) {
    if (!open_or_fail(probe)) return;
    std::string names;
    for (const Export& e : probe.exports()) names += (names.empty() ? "" : ", ") + e.name;
    // The note lists the exports that open resolved, in the order it found them.
    probe.note(names.empty() ? "loads; none of its exports is known or described with --sig" : "loads; calls " + names);
}

void check_exports(Probe& probe) {
    const Options& options = probe.options();
    // Reads the table from the file itself rather than through the loader, so it also sees exports
    // that no signature describes.
    const ExportTable table = read_export_table(options.path);
    if (!table.error.empty()) {
        probe.fail_plain("cannot read the export table of " + shown_path(options.path) + ": " + table.error);
        return;
    }
    const char* hint = table.windows ? "DBLKIT_API and the .def file decide what a DLL exports"
                                     : "DBLKIT_API and the version script decide what is visible";
    std::set<std::string, std::less<>> present;
    for (ExportedSymbol symbol : table.symbols) {
        // present gets the name before shown_input shortens it for messages. The checks for --sig
        // names and kit lists below use present.
        present.insert(symbol.name);
        symbol.name = shown_input(symbol.name, kShownPathBytes);  // a file may name anything
        const bool known = kit_signatures().count(symbol.name) != 0 || options.declared.count(symbol.name) != 0;
        const std::string plain = demangled(symbol.name);
        const std::string shown = plain.empty() ? symbol.name : plain + " (" + symbol.name + ")";
        // The tests run in this order: a GNU unique symbol, then a non-function, then a known name
        // (fine), then a demangled C++ name, then a decorated 32-bit Windows name, and last an
        // unknown plain name.
        if (symbol.unique) {
            probe.fail_plain(shown + " is a GNU unique symbol, which keeps the module loaded for good (build with "
                             "-fno-gnu-unique, as dblkit_add_module does)");
        } else if (!symbol.function) {
            probe.fail_plain(shown + " is exported but is not a function; " + hint);
        } else if (known) {
            continue;
        } else if (!plain.empty()) {
            probe.fail_plain("exports the C++ function " + shown + ": " + hint +
                             " (an export needs extern \"C\", which DBLKIT_API gives)");
        } else if (table.windows32 && symbol.name.size() > 2 && (symbol.name[0] == '_' || symbol.name[0] == '@') &&
                   symbol.name.find('@', 1) != std::string::npos) {
            const std::string bare = symbol.name.substr(1, symbol.name.find('@', 1) - 1);
            const std::string bytes = symbol.name.substr(symbol.name.find('@', 1) + 1);
            probe.fail_plain("exports the decorated name " + symbol.name + ": " + bare + " with the " +
                             (symbol.name[0] == '@' ? "__fastcall" : "__stdcall") + " convention and " + bytes +
                             " bytes of arguments; an export is __cdecl with its plain name (DBLKIT_CALL, and the "
                             ".def file)");
        } else {
            probe.fail_plain("exports " + symbol.name + ", which is neither a kit export nor described with --sig " +
                             symbol.name + ":ARGS>R, so nothing can call it; " + hint);
        }
    }
    if (table.unnamed > 0) probe.fail_plain(std::to_string(table.unnamed) + " export(s) without a name, by ordinal only");
    // Each --sig name must also be in the file's table.
    for (const auto& [name, signature] : options.declared) {
        if (!present.count(name)) probe.fail_plain(name + " is described with --sig but not exported");
    }
    // A module with some of a kit list has all of it.
    for (const std::vector<std::string>& list : {std::vector<std::string>{
#define DBLKIT_NAME(result, name, parameters, signature) #name,
                                                      DBLKIT_PAIR_EXPORTS(DBLKIT_NAME)},
                                                  std::vector<std::string>{DBLKIT_NUMTEXT_EXPORTS(DBLKIT_NAME)
#undef DBLKIT_NAME
                                                  }}) {
        const auto has = [&](const std::string& n) { return present.count(n) != 0; };
        // A kit list counts only once one of its names is exported, and then every name of it must
        // be; a module that exports only Multiply is reported for each other pair name.
        if (std::any_of(list.begin(), list.end(), has)) {
            for (const std::string& n : list) {
                if (!has(n)) probe.fail_plain(n + " is missing: a module with " + list.front() + "'s list exports all of it");
            }
        }
    }
    // Notes the export count only when nothing above failed.
    if (!probe.failed()) probe.note(std::to_string(table.symbols.size()) + " export(s), each one a host can call");
}

// Calls every export once with harmless arguments (a new object's handle first), so that anything
// made on first use (static objects, thread-local objects) exists.
void touch_every_export(Probe& probe, double handle) {
    for (const Export& e : probe.exports()) {
        // Exports that take no argument, the maker among them, are not called again here.
        // DeleteClass is skipped so that handle stays live for the other exports.
        if (e.signature.arguments.empty()) continue;
        if (e.name == "DeleteClass") continue;
        const std::vector<RawArgument> arguments = filled(e, std::string::npos, {}, handle);
        if (e.signature.result == 's') {
            probe.call_text(e, arguments);
        } else {
            probe.call(e, arguments);
        }
    }
}

void check_unload(Probe& probe) {
    if (!open_or_fail(probe)) return;
    probe.road();
    const Export* maker = probe.maker();
    // Without a maker, the first double argument of each touched export gets 0.0.
    const double handle = maker ? probe.call(*maker, {}, "h") : 0.0;
    if (probe.is_pair_module()) probe.call("SetValues", {handle, 3.0, 4.0});
    touch_every_export(probe, handle);
    probe.close();
    // Asked after the last close, so anything that pins the module in memory shows here before the
    // reload.
    if (HostModule::is_loaded(probe.options().path)) {
        probe.fail_plain("the module is still loaded after its last close: a GNU unique symbol (build with "
                         "-fno-gnu-unique, as dblkit_add_module does) or a thread_local object with a destructor "
                         "keeps it; a host cannot unload or reload it");
        return;
    }
    // A fresh load must not remember the pair that was set to 3 and 4 before the unload.
    if (!open_or_fail(probe)) return;
    if (probe.is_pair_module()) {
        probe.road();
        const double fresh = probe.call("InitializeClass", {}, "h");
        const double product = probe.call("Multiply", {fresh}), sum = probe.call("Sum", {fresh});
        if (product != 0.0 || sum != 0.0) {
            probe.fail("after a reload, a new pair reads " + written_number(product) + " and " + written_number(sum) +
                       ", not 0: the module kept state across the unload");
        }
        probe.call("DeleteClass", {fresh});
    }
    probe.close();
}

// Whether live pair `live` (set to 5 and 6) still reads 30 and 11.
bool intact(Probe& probe, double live) { return probe.call("Multiply", {live}) == 30.0 && probe.call("Sum", {live}) == 11.0; }

// The setup is made once and replayed as the prefix of every scenario. Each hostile value is then
// tried in a fresh scenario, so its reproduction holds only the setup and its own calls.
void check_numbers(Probe& probe) {
    if (!open_or_fail(probe)) return;
    const bool trusted = probe.options().trusted;
    const std::vector<Hostile> table = hostile_numbers();
    const Export* maker = probe.maker();
    std::vector<Line> setup;
    // In a pair module maker() is InitializeClass, so handle is a second pair, still at zero,
    // beside live at 5 and 6. The names l and h stay in every scenario through setup.
    double live = 0.0, handle = 0.0;
    probe.road();
    if (probe.is_pair_module()) {
        live = probe.call("InitializeClass", {}, "l");
        probe.call("SetValues", {live, 5.0, 6.0});
    }
    if (maker != nullptr) handle = probe.call(*maker, {}, "h");
    setup = probe.scenario();
    bool any = false;

    // Made-up handles in a pair module: each must name nothing, or (a warning) a live pair, and
    // never reach one by writing.
    if (probe.is_pair_module()) {
        for (const Hostile& h : table) {
            // Under --trusted-handles only the values that the trusted modules read as no pair are
            // tried as handles.
            if (trusted && !h.names_nothing_when_trusted) continue;
            any = true;
            probe.road(setup);
            const double product = probe.call("Multiply", {h.value}), sum = probe.call("Sum", {h.value});
            // 30 and 11 are live's product and sum, so this reading means the made-up value
            // reaches live.
            if (product == 30.0 && sum == 11.0) {
                probe.warn("the made-up handle " + written_number(h.value) + " names a live pair");
                continue;
            }
            // A value with live's or handle's own bits would change that pair on purpose, so those
            // values stop after the reads.
            if (same(h.value, handle) || same(h.value, live)) continue;
            probe.call("SetValues", {h.value, 7.0, 8.0});
            probe.call("DeleteClass", {h.value});
            // Writes 7 and 8 and deletes through the made-up value, then expects live still to
            // read 30 and 11.
            if (!intact(probe, live)) {
                probe.fail("the made-up handle " + written_number(h.value) + " reached a live pair");
                // Restores live in a fresh scenario, so the following values are judged against 30
                // and 11 again and this failure's reproduction does not run into the next one.
                probe.road(setup);
                probe.call("SetValues", {live, 5.0, 6.0});
            }
        }
    }
    // Every other place of every export that takes a double.
    for (const Export& e : probe.exports()) {
        for (std::size_t position = 0; position < e.signature.arguments.size(); ++position) {
            if (e.signature.arguments[position] != 'd') continue;
            const bool handle_place = position == first_double(e);
            // The handle place of a pair export was covered by the loop above.
            if (e.is_pair_export() && handle_place) continue;  // done above
            // DeleteClass is never given hostile values here, so handle stays live for the other
            // exports.
            if (e.name == "DeleteClass") continue;
            for (const Hostile& h : table) {
                // Under --trusted-handles the first double of a non-pair export also gets only the
                // values that name no object.
                if (trusted && handle_place && !h.names_nothing_when_trusted) continue;
                any = true;
                probe.road(setup);
                // Results are not judged here. A crash or hang ends the child, and anything
                // written to standard error fails the check in judge_child.
                const std::vector<RawArgument> arguments = filled(e, position, number(h.value), handle);
                if (e.signature.result == 's') {
                    probe.call_text(e, arguments);
                } else {
                    probe.call(e, arguments);
                }
            }
        }
    }
    if (probe.is_pair_module()) {
        probe.road(setup);
        // After all the hostile calls, live must still read 30 and 11.
        if (!intact(probe, live)) probe.fail("a live pair changed while other pairs were given hostile values");
        probe.call("DeleteClass", {live});
    }
    if (!any) probe.note("no export takes a double");
    if (trusted) probe.note("handles passed: only those that name no pair in a module that trusts its handles");
    probe.close();
}

// Reads a text result through: its length, every byte, and that it stays as it was while this
// process allocates (which reuses memory the module has freed).
void check_result(Probe& probe, const char* result, const std::string& call) {
    // A null result is not read.
    if (result == nullptr) return;
    const std::size_t length = std::strlen(result);
    const std::string copy(result, length);
    std::vector<char*> blocks;
    // Allocates blocks of every size from 1 to 256, then sizes that grow by an eighth each time
    // (288, 324, 364, ...) up to length + 129. This covers the sizes near the text's own block,
    // and each block is filled with 'Z' so a reused block shows in the compare.
    for (std::size_t size = 1; size <= length + 129; size += size < 256 ? 1 : size / 8) {
        char* block = static_cast<char*>(std::malloc(size));
        if (block == nullptr) break;
        std::memset(block, 'Z', size);
        blocks.push_back(block);
    }
    // Compares the bytes and the terminator, so a changed length shows too.
    const bool unchanged = std::memcmp(result, copy.data(), length) == 0 && result[length] == '\0';
    for (char* block : blocks) std::free(block);
    if (!unchanged) {
        probe.fail("the text result of " + call + " changed before the next call into the module: it points into memory "
                   "the module freed");
    } else if (copy.find(std::string(8, '\xa5')) != std::string::npos) {
        probe.fail("the text result of " + call + " holds the freed-memory pattern (0xa5 bytes): it points into memory "
                   "freed before it was returned");
    }
}

void check_texts(Probe& probe) {
    if (!open_or_fail(probe)) return;
    const Export* maker = probe.maker();
    probe.road();
    const double handle = maker ? probe.call(*maker, {}, "h") : 0.0;
    const std::vector<Line> setup = probe.scenario();
    const std::string megabyte(std::size_t{1} << 20, 'x');
    struct Case {
        const char* name;
        const char* value;
    };
    // The texts tried in every text place: null, empty, one mebibyte, and a fixed run of bytes
    // that is not valid UTF-8.
    const Case table[] = {
        {"a null pointer", nullptr},
        {"the empty text", ""},
        {"a 1 MiB text", megabyte.c_str()},
        {"invalid UTF-8", "\xff\xfe\xc0\xaf\xed\xa0\x80\xc3"},
    };
    bool any = false;
    // Only a text result is read through check_result; any other result is dropped, and nullptr
    // comes back.
    auto run = [&](const Export& e, const std::vector<RawArgument>& arguments) -> const char* {
        if (e.signature.result != 's') {
            probe.call(e, arguments);
            return nullptr;
        }
        const char* result = probe.call_text(e, arguments);
        check_result(probe, result, e.name);
        return result;
    };
    for (const Export& e : probe.exports()) {
        const std::string& kinds = e.signature.arguments;
        if (kinds.find('s') == std::string::npos && e.signature.result != 's') continue;
        any = true;
        // An export that returns a text but takes none is called once, with the default arguments.
        if (kinds.find('s') == std::string::npos) {
            probe.road(setup);
            run(e, filled(e, std::string::npos, {}, handle));
            continue;
        }
        // Each text place gets each case in its own scenario, with the other places filled as
        // filled() gives them.
        for (std::size_t position = 0; position < kinds.size(); ++position) {
            if (kinds[position] != 's') continue;
            for (const Case& c : table) {
                probe.road(setup);
                run(e, filled(e, position, text(c.value), handle));
            }
        }
        if (e.signature.result != 's') continue;
        // Its own previous result as every text argument at once (the same pointer twice), and a
        // pointer into it: the module must read its arguments before it lets that result go.
        auto all_texts = [&](const char* value) {
            std::vector<RawArgument> arguments = filled(e, std::string::npos, {}, handle);
            for (std::size_t i = 0; i < kinds.size(); ++i) {
                if (kinds[i] == 's') arguments[i] = text(value);
            }
            return arguments;
        };
        probe.road(setup);
        // The result is copied at once, because the next call into the module may free it.
        const std::string first = [&] {
            const char* r = run(e, all_texts("abc"));
            return r ? std::string(r) : std::string();
        }();
        const char* again = run(e, all_texts("abc"));
        // Only an export that gives the same text for the same arguments twice can be judged by
        // comparing results below.
        const bool repeatable = again != nullptr && first == again;
        // The calls that follow pass pointers into the module's own memory, which no call line can
        // carry.
        probe.unreproducible();
        // Every text place gets again, the module's previous result, which is the same pointer in
        // each place.
        const char* own = run(e, all_texts(again));
        const std::string from_own = own ? own : "";
        if (repeatable) {
            // copy holds the same bytes as again but in this process's memory, so an export that
            // reads its arguments before freeing its previous result gives equal texts for both
            // calls.
            const std::string copy = first;
            const char* from_copy = run(e, all_texts(copy.c_str()));
            if (from_copy == nullptr || from_own != from_copy) {
                probe.fail(e.name + " given its own previous result returns another text than given a copy of it: it "
                           "reads its arguments after letting that result go");
            }
        }
        const char* r = run(e, all_texts("abcdef"));
        // A pointer one byte into the module's own result, passed only when the result is not
        // empty.
        if (r != nullptr && *r != '\0') run(e, all_texts(r + 1));
    }
    if (!any) probe.note("no export takes or returns a text");
    probe.close();
}

void check_pairs(Probe& probe) {
    if (!open_pair_module(probe)) return;
    const bool trusted = probe.options().trusted;
    probe.road();
    double h = probe.call("InitializeClass", {}, "h");
    probe.call("SetValues", {h, 3.0, 4.0});
    const double product = probe.call("Multiply", {h}), sum = probe.call("Sum", {h});
    // 3 times 4 is 12 and 3 plus 4 is 7.
    if (product != 12.0 || sum != 7.0) {
        probe.fail("the typical road: after SetValues(h, 3, 4), Multiply(h) gave " + written_number(product) +
                   " and Sum(h) " + written_number(sum) + ", not 12 and 7");
    }
    probe.call("DeleteClass", {h});
    // This pair is made right after a DeleteClass, so it may reuse the deleted pair's place; it
    // must still read zero.
    const double fresh = probe.call("InitializeClass", {}, "n");
    if (probe.call("Multiply", {fresh}) != 0.0 || probe.call("Sum", {fresh}) != 0.0) {
        probe.fail("a new pair (in the place of a deleted one) does not start at zero");
    }
    probe.call("DeleteClass", {fresh});

    // A module that trusts its handles is given no handle after DeleteClass, so the rest of the
    // check is replaced by this warning.
    if (trusted) {
        probe.warn("the module trusts its handles (--trusted-handles): no stale handle or second DeleteClass was "
                   "passed; a host that uses a handle after DeleteClass reaches freed memory");
    } else {
        // A second DeleteClass: the pairs made afterwards are distinct and keep their values.
        probe.road();
        const double a = probe.call("InitializeClass", {}, "a");
        const double b = probe.call("InitializeClass", {}, "b");
        probe.call("SetValues", {b, 5.0, 6.0});
        probe.call("DeleteClass", {a});
        // Deletes a a second time while b is live with 5 and 6.
        probe.call("DeleteClass", {a});
        const double c = probe.call("InitializeClass", {}, "c");
        const double d = probe.call("InitializeClass", {}, "d");
        probe.call("SetValues", {c, 7.0, 8.0});
        probe.call("SetValues", {d, 9.0, 10.0});
        // Fails when c and d share bits, when b no longer reads 30 and 11, or when c's product
        // differs from 7 times 8 or d's from 9 times 10.
        if (same(c, d) || !intact(probe, b) || probe.call("Multiply", {c}) != 56.0 || probe.call("Multiply", {d}) != 90.0) {
            probe.fail("after a second DeleteClass of one handle, later pairs share a place or lose their values");
        }
        for (double x : {b, c, d}) probe.call("DeleteClass", {x});

        // A stale handle, before and after its place is reused, must not reach a later pair.
        probe.road();
        const double stale = probe.call("InitializeClass", {}, "s");
        probe.call("SetValues", {stale, 3.0, 4.0});
        probe.call("DeleteClass", {stale});
        // The stale handle is used once before any new pair can have taken its place.
        probe.call("Multiply", {stale});
        std::vector<double> later;
        // Pair i gets 10 + i and 2, so pair 3, for example, must read 26 and 15.
        for (int i = 0; i < 8; ++i) {
            later.push_back(probe.call("InitializeClass", {}, "p" + std::to_string(i)));
            probe.call("SetValues", {later.back(), 10.0 + i, 2.0});
        }
        // The stale handle is used again after the new pairs exist, including a write and a
        // delete.
        probe.call("Multiply", {stale});
        probe.call("Sum", {stale});
        probe.call("SetValues", {stale, 100.0, 200.0});
        probe.call("DeleteClass", {stale});
        for (int i = 0; i < 8; ++i) {
            const double m = probe.call("Multiply", {later[static_cast<std::size_t>(i)]});
            const double s = probe.call("Sum", {later[static_cast<std::size_t>(i)]});
            if (m == 2.0 * (10.0 + i) && s == 12.0 + i) continue;
            // When the mismatched pair's handle has the stale handle's bits, the module reuses
            // ids, and the stale calls above legitimately hit that pair.
            if (same(later[static_cast<std::size_t>(i)], stale)) {
                probe.warn("a deleted pair's handle comes back as a new pair's handle (" + written_number(stale) +
                           "), so a stale handle names that pair: ids are reused by design");
            } else {
                probe.fail("a stale handle (" + written_number(stale) + ", deleted) reached the later pair " +
                           written_number(later[static_cast<std::size_t>(i)]));
            }
            // Only the first pair that reads wrong is reported.
            break;
        }
        for (double x : later) probe.call("DeleteClass", {x});
    }
    probe.close();
}

// Whether handles survive what a host may do to a double: reported, not judged.
void check_conversions(Probe& probe) {
    if (!open_pair_module(probe)) return;
    struct Conversion {
        const char* name;
        double (*apply)(double);
    };
    const Conversion conversions[] = {
        {"14-digit text",
         [](double v) {
             char text[64];
             // %.13e keeps one digit before the point and 13 after it, 14 significant digits in
             // all, which strtod reads back.
             std::snprintf(text, sizeof text, "%.13e", v);
             return std::strtod(text, nullptr);
         }},
        {"single precision", [](double v) { return static_cast<double>(static_cast<float>(v)); }},
    };
    constexpr int kPairs = 1000;
    // In loop mode the thousand calls collapse into one line.
    probe.loop(std::to_string(kPairs) + " pairs made");
    std::vector<double> handles;
    for (int i = 0; i < kPairs; ++i) {
        handles.push_back(probe.call("InitializeClass", {}));
        // Pair i reads 1001 + i as its sum, so pair 5 must read 1006.
        probe.call("SetValues", {handles.back(), 1000.0 + i, 1.0});
    }
    for (const Conversion& c : conversions) {
        int survived = 0;
        for (int i = 0; i < kPairs; ++i) {
            const double h = handles[static_cast<std::size_t>(i)], converted = c.apply(h);
            // Unchanged bits mean the handle survives without being passed.
            if (same(h, converted)) {
                ++survived;
            } else if (!probe.options().trusted) {
                // Each converted call stands alone as its scenario.
                probe.road();
                survived += probe.call("Sum", {converted}) == 1001.0 + i;  // a changed handle is passed only here
            }
        }
        probe.note(std::string(c.name) + " " +
                   (survived == kPairs ? "survives" : survived == 0 ? "breaks handles" : "breaks some handles"));
    }
    probe.loop(std::to_string(kPairs) + " pairs deleted");
    for (double h : handles) probe.call("DeleteClass", {h});
    probe.close();
}

// The memory this process holds: the heap in use (glibc), else resident (Linux) or committed
// private (Windows) bytes.
double memory_in_use() {
#if defined(_WIN32)
    // The committed private memory, region by region (the process counters do not follow the
    // heap's growth under Wine).
    double committed = 0.0;
    // Walks the address space from null, region by region. The walk stops once VirtualQuery fills
    // less than a whole MEMORY_BASIC_INFORMATION, past the last region.
    MEMORY_BASIC_INFORMATION region{};
    for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) committed += static_cast<double>(region.RegionSize);
    }
    return committed;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    // The bytes the C library's allocator has handed out and not had back: unlike the resident
    // size, blind to how freed blocks lie in the heap (a freed block below a live one stays
    // resident, and would read as growth).
    const struct mallinfo2 heap = mallinfo2();
    // uordblks counts bytes in use in the heap's arenas and hblkhd bytes in blocks mapped on their
    // own; freed blocks count in neither.
    return static_cast<double>(heap.uordblks) + static_cast<double>(heap.hblkhd);
#else
    // The second field of /proc/self/statm is the resident page count. The result stays 0 when the
    // file cannot be read.
    long pages = 0, resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
#endif
}

// What 100,000 cycles may add to the memory: a pair leaked each cycle (16 bytes and the heap's
// header) adds about 3 MiB, and a module that leaks nothing adds no page.
constexpr double kMemoryBound = 1 << 20;
// kMemoryBound (1 MiB) over these cycles allows about 10 bytes a cycle.
constexpr int kCycles = 100000;

// Truncates to whole KiB, so 1,572,864 bytes reads 1536 KiB.
std::string kib(double bytes) { return std::to_string(static_cast<long long>(bytes / 1024.0)) + " KiB"; }

void check_memory(Probe& probe) {
    if (!open_or_fail(probe)) return;
    const Export* maker = probe.maker();
    if (probe.is_pair_module()) {
        auto cycles = [&](int n) {
            for (int i = 0; i < n; ++i) {
                const double h = probe.call("InitializeClass", {});
                probe.call("SetValues", {h, static_cast<double>(i), 2.0});
                probe.call("Multiply", {h});
                probe.call("Sum", {h});
                probe.call("DeleteClass", {h});
            }
        };
        probe.road();
        // One cycle is recorded call by call. Then the loop starts, and 2000 cycles run before the
        // first measurement, so growth from the first uses falls outside it.
        cycles(1);
        probe.loop(std::to_string(kCycles) + " create/use/delete cycles");
        cycles(2000);
        const double before = memory_in_use();
        cycles(kCycles);
        const double grown = memory_in_use() - before;
        // Leaves loop mode, so the maker call below is recorded by name.
        probe.road();
        if (grown > kMemoryBound) {
            probe.fail_plain("memory grew by " + kib(grown) + " over " + std::to_string(kCycles) +
                             " create/use/delete cycles (about " + std::to_string(static_cast<int>(grown / kCycles)) +
                             " bytes a cycle): a pair's memory is not released by DeleteClass");
        }
    }
    {
        // One more object is made here and stays live for the calls below.
        const double handle = maker ? probe.call(*maker, {}, "h") : 0.0;
        for (const Export& e : probe.exports()) {
            // A maker's objects stay until deleted; the pair exports had their cycles above.
            if (e.signature.arguments.empty() || (probe.is_pair_module() && e.is_pair_export())) continue;
            const std::vector<RawArgument> arguments = filled(e, std::string::npos, {}, handle);
            auto calls = [&](int n) {
                for (int i = 0; i < n; ++i) {
                    if (e.signature.result == 's') {
                        probe.call_text(e, arguments);
                    } else {
                        probe.call(e, arguments);
                    }
                }
            };
            probe.road();
            // The same layout as the pair cycles: one recorded call, 2000 unmeasured calls, then
            // kCycles measured calls, all with the same arguments.
            calls(1);
            probe.loop(std::to_string(kCycles) + " calls of " + e.name);
            calls(2000);
            const double before = memory_in_use();
            calls(kCycles);
            const double grown = memory_in_use() - before;
            if (grown > kMemoryBound) {
                probe.fail_plain("memory grew by " + kib(grown) + " over " + std::to_string(kCycles) + " calls of " +
                                 e.name + " with the same arguments");
            }
        }
    }
    probe.close();
    // Unloading with live objects returns their memory: loads that each leave 10,000 behind.
    if (maker == nullptr) return;
    // Eight loads, each making 10,000 objects and closing with all of them live.
    constexpr int kRounds = 8, kLive = 10000;
    double before = 0.0;
    for (int round = 0; round < kRounds; ++round) {
        // Measured after the first round, so memory kept by the first load is not counted; only
        // the 7 later loads must stay within 1 MiB.
        if (round == 1) before = memory_in_use();
        if (!open_or_fail(probe)) return;
        // The maker is looked up again in each load, since open rebuilds the export list.
        const Export* make = probe.maker();
        probe.loop("loads that each leave " + std::to_string(kLive) + " objects live at unload");
        for (int i = 0; i < kLive; ++i) {
            const double h = probe.call(*make, {});
            if (probe.is_pair_module()) probe.call("SetValues", {h, static_cast<double>(i), 1.0});
        }
        probe.close();
    }
    const double grown = memory_in_use() - before;
    if (grown > kMemoryBound) {
        const std::string what = "memory grew by " + kib(grown) + " over " + std::to_string(kRounds - 1) +
                                 " loads that each left " + std::to_string(kLive) +
                                 " objects live at unload: unloading does not release them";
        // A warning: it costs only a host that reloads the module, and a module that keeps no
        // record of its objects (pairaddr) cannot do otherwise.
        probe.warn(what);
    }
    // Leaves loop mode, so nothing after the check inherits the loop's line.
    probe.road();
}

// The pair protocol from 8 threads at once, each on pairs of its own, with values unique to each
// thread and round, so a pair that reads another's values, or two values from different writes,
// shows. Without --trusted-handles each thread also replays its deleted handles.
void check_threads(Probe& probe) {
    if (!open_pair_module(probe)) return;
    PairExports pair;
    // A second HostModule of the same path gives PairExports function pointers that the threads
    // call directly. This skips Probe, whose scenario vector every call appends to without a lock.
    HostModule again;
    if (!again.open(probe.options().path) || !pair.bind(again)) {
        probe.fail_plain("cannot bind the pair exports");
        return;
    }
    constexpr int kThreads = 8, kRounds = 20000, kKept = 4;
    // Without --trusted-handles, each thread also calls through handles it has already deleted.
    const bool replay = !probe.options().trusted;
    std::atomic<int> wrong{0};
    std::mutex first_mutex;
    std::string first;
    // Counts every wrong result but keeps only the first message.
    auto report = [&](const std::string& what) {
        // Relaxed: a count, read after join(), which orders it; the first message has its mutex.
        if (wrong.fetch_add(1, std::memory_order_relaxed) == 0) {
            const std::lock_guard lock(first_mutex);
            first = what;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            struct Kept {
                double handle, a, b;
            };
            std::vector<Kept> kept;
            double stale = 0.0;
            for (int round = 0; round < kRounds; ++round) {
                // Gives a value unique to the thread and round, and b exact with 10 fractional
                // bits, so a*b and a+b are exact doubles. For thread 2, round 70: a = 2097222 and
                // b = 1 + 134/1024.
                const double a = t * 1048576.0 + round, b = 1.0 + (t * 64 + round % 64) / 1024.0;
                const double h = pair.InitializeClass();
                pair.SetValues(h, a, b);
                if (pair.Multiply(h) != a * b || pair.Sum(h) != a + b) {
                    report("a new pair read values it was not given (thread " + std::to_string(t) + ")");
                }
                kept.push_back({h, a, b});
                // Each pair stays live while four newer ones are made, then is read back, checked
                // and deleted, oldest first.
                if (kept.size() > kKept) {
                    const Kept old = kept.front();
                    kept.erase(kept.begin());
                    if (pair.Multiply(old.handle) != old.a * old.b || pair.Sum(old.handle) != old.a + old.b) {
                        report("a pair lost its values to another thread's calls (thread " + std::to_string(t) + ")");
                    }
                    pair.DeleteClass(old.handle);
                    // stale is the handle deleted at the previous eviction; 0.0 means there has
                    // been no eviction yet. It gets a write and a second delete after a newer
                    // handle has gone.
                    if (replay && stale != 0.0) {
                        pair.SetValues(stale, -1.0, -1.0);
                        pair.DeleteClass(stale);
                    }
                    stale = old.handle;
                }
            }
            // The pairs still kept at the end are deleted without a check.
            for (const Kept& k : kept) pair.DeleteClass(k.handle);
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The count is read after every thread has joined.
    if (wrong.load(std::memory_order_relaxed) > 0) {
        probe.fail_plain(std::to_string(wrong.load(std::memory_order_relaxed)) + " wrong results from " + std::to_string(kThreads) +
                         " threads: " + first);
    }
    probe.note(std::to_string(kThreads) + " threads x " + std::to_string(kRounds) + " pairs" +
               (replay ? ", deleted handles replayed" : ""));
    probe.close();
}

// Order matters: run_check runs the checks in this order, and once "load" fails it skips every
// check that needs a load. The names are matched as strings by --only, skip_reason and run_check.
const CheckInfo kChecks[] = {
    {"load", "the module loads by path (the loader's reason when it does not)", check_load, false},
    {"exports", "the export table, read from the file: exactly the exports, each one a host can call", check_exports, false},
    {"unload", "after the last close the module is gone, and a fresh load starts fresh", check_unload, true},
    {"numbers", "every export taking a double returns for hostile values in every place (NaNs, infinities, "
                "subnormals, 2^53, 2^63, -1, ...), writes nothing to standard error; a made-up handle reaches no pair",
     check_numbers, true},
    {"texts", "every export taking a text returns for null, empty, 1 MiB, invalid UTF-8 and its own previous result; "
              "a text result is readable and stays unchanged until the next call",
     check_texts, true},
    {"pairs", "the pair protocol: the typical road, new pairs at zero, a second DeleteClass, stale handles", check_pairs,
     true},
    {"conversions", "whether handles survive 14-digit text and single precision (reported)", check_conversions, true},
    {"memory", "100,000 cycles (or calls) do not grow the memory; unloading with live objects releases them",
     check_memory, true},
    {"threads", "with --threads: the pair protocol from 8 threads at once", check_threads, true},
};

const CheckInfo* find_check(const std::string& name) {
    for (const CheckInfo& c : kChecks) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// Why a check does not apply to this module, or empty.
std::string skip_reason(const CheckInfo& check, const Probe& probe) {
    const std::string name = check.name;
    // A module whose exports open resolved none of skips every needs_load check.
    if (probe.exports().empty()) return "no export to call: none is a kit export or described with --sig";
    if ((name == "pairs" || name == "conversions" || name == "threads") && !probe.is_pair_module()) {
        return "no pair exports (InitializeClass, DeleteClass, SetValues, Multiply, Sum)";
    }
    if (name == "threads" && !probe.options().threads) {
        return "not asked for (--threads, for a module that may be called from many threads at once)";
    }
    return {};
}

// Runs one check in this process.
Outcome run_here(const Options& options, const CheckInfo& check) {
    // look is a separate Probe, used only to decide whether the check applies. The check then
    // opens the module itself through probe.
    Probe probe(options, check.name);
    if (check.needs_load) {
        Probe look(options, check.name);
        if (!look.open()) return {Verdict::Skipped, "the module does not load"};
        if (const std::string why = skip_reason(check, look); !why.empty()) return {Verdict::Skipped, why};
        look.close();
    }
    check.run(probe);
    return probe.outcome();
}

#if defined(_WIN32)
// A crash in a child ends it at once with the exception's code, which the parent reads, rather
// than in a debugger or a dialog.
LONG WINAPI end_with_exception(EXCEPTION_POINTERS* exception) {
    // Flushes first, so the parent gets the last call line, then ends the process with the
    // exception code as its exit status.
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}
#endif

// The finding for a child that did not finish its check.
Outcome judge_child(const Options& options, const CheckInfo& check, const ChildRun& run) {
    // Replays the child's stdout. "road" restarts the call list, "loop" replaces it with one line,
    // "unreproducible" marks it, and "call" lines append. A line holding " " and the check's name
    // is taken as the verdict.
    std::vector<std::string> calls;
    bool unreproducible = false;
    std::string verdict;
    std::size_t start = 0;
    while (start < run.out.size()) {
        std::size_t end = run.out.find('\n', start);
        if (end == std::string::npos) end = run.out.size();
        std::string line = run.out.substr(start, end - start);
        start = end + 1;
        // Drops a trailing carriage return, so a line matches "road" and the other markers either
        // way.
        if (line.ends_with('\r')) line.pop_back();  // a child on Windows may write text mode
        if (line == "road") {
            calls.clear();
            unreproducible = false;
        } else if (line == "unreproducible") {
            unreproducible = true;
        } else if (line.starts_with("loop ")) {
            calls.assign(1, "(" + line.substr(5) + ")");
        } else if (line.starts_with("call ")) {
            calls.push_back(line.substr(5));
        } else if (line.find(std::string(" ") + check.name) != std::string::npos) {
            verdict = line;
        }
    }
    // The first line of a text, cut at 200 bytes with the full size appended, then quoted so that
    // no control byte reaches the terminal.
    auto first_line = [](const std::string& text) {
        std::string line = text.substr(0, text.find('\n'));
        if (line.size() > 200) line = line.substr(0, 200) + "... (" + std::to_string(text.size()) + " bytes)";
        return quote_text(line);
    };
    // A child that exited 0 and printed a verdict line finished its check.
    if (!verdict.empty() && run.exited(0)) {
        Outcome outcome;
        for (const Verdict v : {Verdict::Ok, Verdict::Failed, Verdict::Warning, Verdict::Skipped}) {
            const std::string word = std::string(verdict_word(v)) + " " + check.name;
            if (verdict.starts_with(word)) {
                outcome.verdict = v;
                // The message begins two characters after the verdict word and name, past the ": "
                // that outcome_line puts there.
                outcome.message = verdict.size() > word.size() + 2 ? verdict.substr(word.size() + 2) : "";
            }
        }
        // Writing to standard error fails a check that would otherwise pass or only warn.
        if (!run.err.empty() && outcome.verdict != Verdict::Failed) {
            return {Verdict::Failed, "the module wrote to standard error: " + first_line(run.err) + "; reproduce: " +
                                         in_process_line(options, check.name)};
        }
        return outcome;
    }
    // A child that crashed, hung, exited nonzero or printed no verdict did not finish.
    std::string what = run.describe(options.timeout);
    if (run.end == ChildRun::End::Exited) what = "the check's process " + what + " before it finished";
    if (!calls.empty()) {
        // The last call line is the call in progress when the child stopped, since note_call
        // prints it before calling.
        what += " in " + calls.back();
        if (unreproducible || calls.size() > kLongestReproduction) {
            what += "; reproduce: " + in_process_line(options, check.name);
        } else {
            std::string line = modhost_line(options);
            for (const std::string& c : calls) line += " " + shell_quoted(c);
            what += "; reproduce: " + line;
        }
    } else {
        what += "; reproduce: " + in_process_line(options, check.name);
    }
    if (!run.err.empty()) what += "; standard error: " + first_line(run.err);
    return {Verdict::Failed, what};
}

// A bare name such as pairaddr is looked up by HostModule::installed_or_beside. A name with a dot
// but no slash, such as x.so, becomes ./x.so. Anything with a slash or backslash is used as given.
std::string module_path(const std::string& module) {
    if (module.find_first_of("/\\.") == std::string::npos) return HostModule::installed_or_beside(module);
    if (module.find_first_of("/\\") == std::string::npos) return "./" + module;  // not a search of the loader's
    return module;
}

void check_usage(std::FILE* to = stderr) {
    std::fprintf(to,
                 "usage: modhost --check [--sig Name:ARGS>R]... [--trusted-handles] [--threads] [--strict]\n"
                 "                       [--only-failed] [--timeout SECONDS] MODULE\n"
                 "       modhost --check --only CHECK [--sig ...] [--trusted-handles] [--threads] MODULE\n"
                 "       modhost --check --list\n");
}

}  // namespace

int run_check(const std::vector<std::string>& arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // A flag that wants a value but stands last fails its test here and reaches the
        // "unexpected" branch below.
        const bool has_value = i + 1 < arguments.size();
        if (a == "--sig" && has_value) {
            std::string error;
            if (!parse_signature(arguments[i + 1], options.declared, error)) {
                std::fprintf(stderr, "modhost: %s\n", error.c_str());
                return kExitUsage;
            }
            // The word is kept only once it parses, so children and reproductions get the same
            // --sig words.
            options.sig_words.push_back(arguments[++i]);
        } else if (a == "--timeout" && has_value) {
            const std::string& value = arguments[++i];
            double seconds = 0.0;
            // The negated form also refuses NaN, for which both comparisons are false.
            if (!parse_number(value, seconds) || !(seconds > 0.0 && seconds <= 3600.0)) {
                std::fprintf(stderr, "modhost: --timeout wants seconds, from above 0 to 3600, not %s\n", value.c_str());
                return kExitUsage;
            }
            options.timeout = seconds;
        } else if (a == "--only" && has_value) {
            options.only = arguments[++i];
            if (find_check(options.only) == nullptr) {
                std::fprintf(stderr, "modhost: no check named %s (modhost --check --list)\n", options.only.c_str());
                return kExitUsage;
            }
        } else if (a == "--trusted-handles") {
            options.trusted = true;
        } else if (a == "--strict") {
            options.strict = true;
        } else if (a == "--only-failed") {
            options.only_failed = true;
        } else if (a == "--threads") {
            options.threads = true;
        } else if (a == "--list") {
            options.list = true;
        } else if (a == "--help" || a == "-h") {
            check_usage(stdout);
            std::printf("\nchecks (modhost --check --list):\n");
            for (const CheckInfo& c : kChecks) std::printf("  %-12s %s\n", c.name, c.what);
            return 0;
        } else if (a == "--child") {
            options.child = true;  // internal: a check run for a parent, which reads its calls
        } else if (a.starts_with("-") || !options.module.empty()) {
            std::fprintf(stderr, "modhost: --check: unexpected %s\n", a.c_str());
            check_usage();
            return kExitUsage;
        } else {
            options.module = a;
        }
    }
    if (options.list) {
        for (const CheckInfo& c : kChecks) std::printf("%-12s %s\n", c.name, c.what);
        return 0;
    }
    if (options.module.empty()) {
        check_usage();
        return kExitUsage;
    }
    options.path = module_path(options.module);

    if (!options.only.empty()) {
        const CheckInfo& check = *find_check(options.only);
        if (options.child) {
#if defined(_WIN32)
            // In a child, errors and crashes end the process instead of raising dialogs; the
            // parent reads the exit code.
            SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
            SetUnhandledExceptionFilter(end_with_exception);
#endif
        }
        const Outcome outcome = run_here(options, check);
        std::printf("%s\n", outcome_line(check.name, outcome).c_str());
        // A child always exits 0 after its outcome line; the parent reads the verdict from that
        // line.
        if (options.child) return 0;
        return outcome.verdict == Verdict::Failed || (options.strict && outcome.verdict == Verdict::Warning) ? kExitFailed : 0;
    }

    // Each check in a child process: this program again, running that check alone.
    const std::string self = self_executable();
    int passed = 0, failed = 0, warnings = 0, skipped = 0;
    bool loads = true;
    for (const CheckInfo& check : kChecks) {
        Outcome outcome;
        if (check.needs_load && !loads) {
            outcome = {Verdict::Skipped, "the module does not load"};
        } else if (std::string(check.name) == "threads" && !options.threads) {
            outcome = {Verdict::Skipped, "not asked for (--threads, for a module that may be called from many threads at once)"};
        } else {
            std::vector<std::string> child = {"--check", "--child", "--only", check.name};
            if (options.trusted) child.push_back("--trusted-handles");
            if (options.threads) child.push_back("--threads");
            for (const std::string& sig : options.sig_words) {
                child.push_back("--sig");
                child.push_back(sig);
            }
            child.push_back(options.path);
            // Freed memory filled with 0xa5 (glibc), so that a result pointing into it shows.
            const ChildRun run = run_child(self, child, options.timeout, {{"MALLOC_PERTURB_", "165"}});
            outcome = judge_child(options, check, run);
        }
        // A failed load makes every later check that needs a load be skipped.
        if (std::string(check.name) == "load" && outcome.verdict == Verdict::Failed) loads = false;
        switch (outcome.verdict) {
            case Verdict::Ok: ++passed; break;
            case Verdict::Failed: ++failed; break;
            case Verdict::Warning: ++warnings; break;
            case Verdict::Skipped: ++skipped; break;
        }
        // --only-failed still prints warnings.
        if (!options.only_failed || outcome.verdict == Verdict::Failed || outcome.verdict == Verdict::Warning) {
            std::printf("%s\n", outcome_line(check.name, outcome).c_str());
            std::fflush(stdout);
        }
    }
    std::printf("check: %d passed, %d failed, %d warning%s", passed, failed, warnings, warnings == 1 ? "" : "s");
    if (skipped > 0) std::printf(", %d skipped", skipped);
    std::printf("\n");
    // Fails on any failure, or on any warning under --strict.
    return failed > 0 || (options.strict && warnings > 0) ? kExitFailed : 0;
}
