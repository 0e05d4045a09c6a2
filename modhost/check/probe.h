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
#include <map>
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
    std::vector<std::string> unchecked;  // exports listed without a signature (--unchecked): named, not called
    // The most objects of a kind live at once (--limit KIND:N, or the description's limit lines):
    // no check keeps more, and one checks that making past it fails cleanly.
    std::map<std::string, std::size_t, std::less<>> limits;
    std::vector<std::string> checks;     // --checks: only these are run (each in its child), or all
    bool trusted = false, strict = false, only_failed = false, all_findings = false, threads = false, child = false,
         list = false;
    double timeout = 10.0;  // as asked (--timeout): time_limit() is the one applied
    std::uint64_t seed = 1;  // --seed: the sequences check's random sequences
    std::string only;
    std::string module;  // as given
    std::string path;    // where it is loaded from
    // The program that runs modhost, when it runs under an emulator (qemu-aarch64 -L ...): the
    // children are started through it, and the reproducing commands name it.
    std::vector<std::string> emulator;
    // What the children's environment adds (the freed-memory fill): the reproducing commands
    // carry it, so that they run as the child ran.
    std::vector<std::pair<std::string, std::string>> environment;
    // --fast: the checks' calls are not run again under the analyzers.
    bool fast = false;
    // The analyzer this process runs under ("memcheck", "drd"), or empty: loops are then cut
    // short, and what is judged by time or by the memory in use is not judged.
    std::string analyzer;
};

// Loops under an analyzer: a few of each kind of call show its errors, and each costs tens of
// times more there.
inline int repeats(const Options& options, int native) { return options.analyzer.empty() ? native : std::min(native, 200); }

// The environment every check's child runs with on this platform.
std::vector<std::pair<std::string, std::string>> child_environment();

std::string shell_quoted(const std::string& word);
// The start of a command line that runs modhost as a child ran: NAME=value ... [emulator] modhost.
std::string modhost_command(const Options& options);
// The time a step of a check's process may take (time_limit.h): --timeout, times the slowdown
// of the program the children run under (an emulator), where every step costs that much more.
double time_limit(const Options& options);
// The start of a modhost command line for this module: modhost [--timeout S] [--sig ...] MODULE.
// With a limit (a hang's), the command stops itself after it, saying so.
std::string modhost_line(const Options& options, double limit = 0.0);
// The command that runs one check in-process, with the options it needs (and a limit, as above).
std::string in_process_line(const Options& options, const std::string& check, double limit = 0.0);
// The declared limits as --limit takes them: "series:16".
std::vector<std::string> limit_words(const Options& options);
// A double as a call argument that reads back to the same bits.
std::string written_number(double value);

inline std::uint64_t bits_of(double value) { return std::bit_cast<std::uint64_t>(value); }
inline bool same(double a, double b) { return bits_of(a) == bits_of(b); }

// ---- what a check finds --------------------------------------------------------------------------

enum class Verdict { Ok, Failed, Warning, Skipped };

// One thing found wrong: what, and the command that shows it again (empty where none is needed).
struct Finding {
    Verdict verdict = Verdict::Failed;  // Failed or Warning
    std::string what;
    std::string reproduce;
};

struct Outcome {
    Verdict verdict = Verdict::Ok;
    std::string message;            // the first finding, or for Ok and Skipped the notes or the reason
    std::vector<Finding> findings;  // every failure, then every warning, in the order found
};

Outcome outcome_of(std::vector<Finding> findings, const std::vector<std::string>& notes);

const char* verdict_word(Verdict verdict);
// The check's line: its first finding, with the count of the others before the reproducing
// command, so that the command can be copied whole.
std::string outcome_line(const std::string& name, const Outcome& outcome);
// Every finding, a line each (--all-findings).
std::vector<std::string> finding_lines(const std::string& name, const Outcome& outcome);

// A finding as the child writes it for its parent ("failed WHAT\tCOMMAND"), and read back.
std::string finding_record(const Finding& finding);
bool read_finding_record(const std::string& line, Finding& finding);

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

// A kind of handle and the exports that make, end and take it (`takers`: the others that take it).
struct Kind {
    std::string name;
    const Export* maker = nullptr;
    const Export* ender = nullptr;
    std::vector<const Export*> takers;
    std::size_t limit = 0;  // the most live at once, as declared; 0: none

    // How many of this kind a check may keep live at once, where it would keep `wanted`.
    std::size_t at_most(std::size_t wanted) const { return limit != 0 && limit < wanted ? limit : wanted; }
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
    // The child says when it unloads, so that a crash there is named as one at unload.
    void close() {
        live_.clear();  // the unload ends them
        if (!module_.is_open()) return;
        if (options_.child) emit("unloading\n");
        module_.close();
        if (options_.child) emit("unloaded\n");
    }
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
    // The kinds of handle the module's exports make, take or end, as declared (the kit's pair
    // exports are kind "pair"): in the order their makers come.
    const std::vector<Kind>& kinds() const { return kinds_; }
    const Kind* kind(std::string_view name) const {
        for (const Kind& k : kinds_) {
            if (k.name == name) return &k;
        }
        return nullptr;
    }
    // The export that makes an object of `kind` (of the first kind, where none is named), or none:
    // an export is a maker only where the module says so (>[kind]); the checker does not guess.
    const Export* maker(std::string_view kind = {}) const {
        for (const Kind& k : kinds_) {
            if ((kind.empty() || k.name == kind) && k.maker != nullptr) return k.maker;
        }
        return nullptr;
    }
    // Where `maker` makes its objects from one of another kind (its first argument): that kind, if
    // an export makes it; else null.
    const Kind* parent_kind(const Export& maker, int depth = 0) const {
        if (maker.signature.makes.empty() || maker.signature.takes.empty() || depth > 4) return nullptr;
        const Kind* from = kind(maker.signature.takes);
        if (from == nullptr || from->maker == nullptr || from->maker == &maker) return nullptr;
        return from;
    }
    // With no maker declared: the exports that may take or make a handle, judged without a live
    // object, and the --sig that would have them judged with one; empty where there are none.
    std::string unjudged() const;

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
    void stage(const std::string& cause) { stage_line(stage_text(cause)); }
    // The same with the line made beforehand, so that saying it allocates nothing (a text result
    // in freed memory is read before this process reuses that memory).
    static std::string stage_text(const std::string& cause) { return "cause " + cause + "\n"; }
    void stage_line(const std::string& line) {
        if (options_.child) emit(line);
    }
    // A call that a call line cannot express follows (1 MiB of text, a pointer into a result).
    void unreproducible() {
        unreproducible_ = true;
        if (options_.child) emit("unreproducible\n");
    }

    // Arguments left out at the end are filled harmlessly (1, "ab"): a maker is called as
    // probe.call(*maker, {}) whatever it takes.
    double call(const Export& e, const std::vector<RawArgument>& given, const std::string& variable = "") {
        // A maker that takes an object of another kind (Prepare:[db]s>[query]) is given a new one,
        // ended once it returns: what it made keeps what it needs of it alive.
        if (const Kind* from = parent_kind(e, parent_depth_); from != nullptr && given.empty()) {
            ++parent_depth_;
            const double parent = call(*from->maker, {}, std::string("p").append(std::to_string(++parents_)));
            --parent_depth_;
            const double made = call(e, {RawArgument{false, parent, nullptr}}, variable);
            if (from->ender != nullptr) call(*from->ender, {RawArgument{false, parent, nullptr}});
            return made;
        }
        const std::vector<RawArgument> arguments = completed(e, given);
        const Kind* limited = e.signature.makes.empty() ? nullptr : kind(e.signature.makes);
        if (limited != nullptr && limited->limit == 0) limited = nullptr;
        // A kind with a limit: no check keeps more live. Its oldest object this probe made is
        // ended first (a call of the scenario, so that a replay does the same).
        if (limited != nullptr && limited->ender != nullptr) {
            std::vector<std::uint64_t>& live = live_[limited->name];
            if (live.size() >= limited->limit) call(*limited->ender, {RawArgument{false, std::bit_cast<double>(live.front()), nullptr}});
        }
        if (e.signature.ends && !arguments.empty() && !arguments[0].is_text) {
            std::vector<std::uint64_t>& live = live_[e.signature.takes];
            const auto at = std::find(live.begin(), live.end(), bits_of(arguments[0].number));
            if (at != live.end()) live.erase(at);
        }
        note_call(e, arguments, variable);
        const double result = call_export<double>(e.address, arguments, 0);
        if (limited != nullptr && result == result) live_[limited->name].push_back(bits_of(result));
        if (!variable.empty()) scenario_.back().bits = bits_of(result);
        // What may be a handle, so that a later scenario that passes it (as its first double)
        // without the call that made it is not replayed: a fresh run would make another. Not in
        // loops: those are replayed in this process anyway, and memory is measured there. Not 0:
        // no object, and a value the hostile numbers pass anyway.
        if (!quiet_ && bits_of(result) != 0 && (!variable.empty() || !e.signature.makes.empty() ||
                                                 (e.signature.arguments.empty() && e.signature.result == 'd'))) {
            made_.insert(bits_of(result));
        }
        return result;
    }
    const char* call_text(const Export& e, const std::vector<RawArgument>& given) {
        const std::vector<RawArgument> arguments = completed(e, given);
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
    // The in-process run of this check: for findings of many calls, threads or reloads.
    std::string reproduce_check() const { return in_process_line(options_, check_); }

    // A finding, with the command that replays the current scenario.
    void fail(const std::string& what) { add({Verdict::Failed, what, reproduce()}); }
    // A finding that the in-process run of the check reproduces (threads, loops, reloads, the
    // export table).
    void fail_check(const std::string& what) { add({Verdict::Failed, what, reproduce_check()}); }
    void warn(const std::string& what) { add({Verdict::Warning, what, ""}); }
    void note(const std::string& what) {
        notes_.push_back(what);
        if (options_.child) emit("note " + what + "\n");
    }
    Outcome outcome() const { return outcome_of(findings_, notes_); }
    bool failed() const {
        return std::any_of(findings_.begin(), findings_.end(), [](const Finding& f) { return f.verdict == Verdict::Failed; });
    }

    const Options& options() const { return options_; }

private:
    void add(const Finding& finding) {
        for (const Finding& f : findings_) {
            if (f.verdict == finding.verdict && f.what == finding.what) return;
        }
        findings_.push_back(finding);
        // As it is found: a crash later in the check loses none of what came before (in a child,
        // for the parent to read; in the check run alone, for the person who runs it).
        if (options_.child) {
            emit(finding_record(finding));
        } else {
            emit(finding_lines(check_, outcome_of({finding}, {})).front() + "\n");
        }
    }

    static void emit(const std::string& text) { report(text); }

    static std::vector<RawArgument> completed(const Export& e, std::vector<RawArgument> arguments) {
        for (std::size_t i = arguments.size(); i < e.signature.arguments.size(); ++i) {
            arguments.push_back(e.signature.arguments[i] == 's' ? RawArgument{true, 0.0, "ab"} : RawArgument{false, 1.0, nullptr});
        }
        return arguments;
    }

    // An argument as a call line writes it; `handle_place`: the first double, where a handle goes.
    std::string written(const RawArgument& a, bool handle_place);

    void note_call(const Export& e, const std::vector<RawArgument>& arguments, const std::string& variable);

    const Options& options_;
    std::string check_;
    HostModule module_;
    std::vector<Export> exports_;
    std::vector<Kind> kinds_;
    std::vector<Line> scenario_;
    std::set<std::uint64_t> made_;  // the results that may be handles, by their bits
    int parents_ = 0;               // objects made for a maker that takes one (p1, p2, ...)
    int parent_depth_ = 0;          // of those made for one made for another (kinds that make each other)
    // Of each kind with a limit, the objects made through call() and not yet ended, oldest first.
    std::map<std::string, std::vector<std::uint64_t>, std::less<>> live_;
    bool unreproducible_ = false;
    bool quiet_ = false;
    std::string loop_;
    std::vector<Finding> findings_;
    std::vector<std::string> notes_;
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
// A new object of `maker`'s kind, its calls made straight through the addresses (from any thread):
// given a new object of the kind it takes, if any, ended once it returns.
double make_directly(const Probe& probe, const Export& maker, int depth = 0);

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
// "Multiply(h) gave 7, not 12": a wrong result, written as the replayed call prints its call.
std::string gave(const std::string& call, double value, double expected);
// The wrong ones of some results, each as gave() writes it, joined with "and"; empty if none is.
struct Result {
    std::string call;
    double value, expected;
};
std::string wrong_results(const std::vector<Result>& results);
// Whether the typical road holds in this load: pair `live`, just set to 5 and 6 in the current
// scenario (as variable l), reads 30 and 11. If not, the check fails once with that, and says
// that what rests on it (`resting`) was not judged: those findings would be its consequences.
bool road_holds(Probe& probe, double live, const std::string& resting);

}  // namespace check
