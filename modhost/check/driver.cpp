// modhost --check: reads the options, runs each check in a child process (this program again,
// with --only NAME) and judges how the child ended.
#include "check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "analyzer.h"
#include "call_parser.h"
#include "checks.h"
#include "child_process.h"
#include "description.h"
#include "time_limit.h"

namespace check {
namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// ---- the checks ----------------------------------------------------------------------------------

using CheckFn = void (*)(Probe&);

struct CheckInfo {
    const char* name;
    const char* what;
    CheckFn run;
    bool needs_load;
};

const CheckInfo kChecks[] = {
    {"load", "the module loads by path (the loader's reason when it does not)", check_load, false},
    {"exports", "the export table, read from the file: exactly the exports, each one a host can call", check_exports, false},
    {"unload", "after the last close the module is gone, and a fresh load starts fresh", check_unload, true},
    {"numbers", "every export taking a double returns for hostile values in every place (NaNs, infinities, "
                "subnormals, 2^53, 2^63, -1, ...), writes nothing to standard error; a made-up handle reaches no pair",
     check_numbers, true},
    {"texts", "every export taking a text returns for null, empty, 1 MiB, invalid UTF-8, texts in read-only memory "
              "freed after the call and its own previous result; a text result is readable and stays unchanged until "
              "the next call; every export runs on a thread with a 256 KiB stack",
     check_texts, true},
    {"pairs", "the pair protocol: the typical road, new pairs at zero, a second DeleteClass, stale handles", check_pairs,
     true},
    {"conversions", "whether handles survive 14-digit text and single precision (reported)", check_conversions, true},
    {"memory", "100,000 cycles (or calls) do not grow the memory; loads that call every export once keep no memory "
               "and map nothing for good; unloading with live objects releases them",
     check_memory, true},
    {"threads", "with --threads: the pair protocol and the exports that take or return a text from 8 threads at once",
     check_threads, true},
    {"process", "the process-wide state (signals and their mask, timers, limits, the environment, the working "
                "directory, the umask, the locales, the floating-point environment, the standard streams, the random "
                "sequence) is as before the load, after it, after each call and after the unload, which gives back "
                "descriptors and threads",
     check_process, true},
    {"leftovers", "after the unload no thread the module started runs, a thread that called it ends safely, and no "
                  "descriptor it opened stays open",
     check_leftovers, true},
    {"output", "calls write nothing to standard output and leave no descriptor open", check_output, true},
    {"results", "the kit's exports give the exact product, sum and joined text for a table of values; a text "
                "result outlives the call (it is not in the export's stack frame)",
     check_results, true},
    {"locale", "the same results, and those of the module's own text exports, under a locale whose decimal "
               "separator is a comma", check_locale, true},
    {"cost", "each pair export costs about the same with 100 and with 100,000 live pairs", check_cost, true},
    {"handles", "for every declared kind of handle: made-up handles (NaNs, infinities, -0, a live one moved or with a bit "
                "flipped, another kind's), an ended handle and a second end change and report no live object",
     check_handles, true},
    {"sequences", "seeded random make/write/read/end sequences against a model of the live objects (shrunk when one "
                  "fails), past 1,024, 4,096 and 65,536 live objects, one place reused 70,000 times",
     check_sequences, true},
};

const CheckInfo* find_check(const std::string& name) {
    for (const CheckInfo& c : kChecks) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

constexpr std::size_t kPairExports = 5;

// "Sum is missing", "Multiply and Sum are missing".
std::string missing_named(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return text + (names.size() == 1 ? " is missing" : " are missing");
}

// Why a check does not apply to this module, or empty.
std::string skip_reason(const CheckInfo& check, const Probe& probe) {
    const std::string name = check.name;
    // What a load and an unload alone change is still worth checking.
    if (probe.exports().empty() && name != "process" && name != "leftovers") {
        return "no export to call: none is a kit export or described with --sig";
    }
    // The threads check calls the exports that take or return a text too.
    const bool texts = std::any_of(probe.exports().begin(), probe.exports().end(), [](const Export& e) {
        return e.signature.result == 's' || e.signature.arguments.find('s') != std::string::npos;
    });
    if ((name == "pairs" || name == "conversions" || (name == "threads" && !texts && probe.maker() == nullptr) || name == "cost") &&
        !probe.is_pair_module()) {
        const std::vector<std::string> missing = probe.missing_pair_exports();
        if (missing.size() == kPairExports) {
            return name == "threads" ? "no pair exports (InitializeClass, DeleteClass, SetValues, Multiply, Sum) and no "
                                       "export that takes or returns a text"
                                     : "no pair exports (InitializeClass, DeleteClass, SetValues, Multiply, Sum)";
        }
        return missing_named(missing) + ": the pair checks need all five pair exports";
    }
    if ((name == "handles" || name == "sequences") && probe.maker() == nullptr) {
        const std::string unjudged = probe.unjudged();
        return "no export makes a handle of a declared kind" + (unjudged.empty() ? std::string() : ": " + unjudged);
    }
    if (name == "results") return results_skip_reason(probe);
    if (name == "locale") return locale_skip_reason(probe);
    if (name == "threads" && !probe.options().threads) {
        return "not asked for (--threads, for a module that may be called from many threads at once)";
    }
    return {};
}

// Runs one check in this process.
Outcome run_here(const Options& options, const CheckInfo& check) {
    Probe probe(options, check.name);
    std::vector<std::string> missing;
    std::string unjudged;  // exports that a check of objects could not give a live one
    if (check.needs_load) {
        Probe look(options, check.name);
        if (!look.open()) return {Verdict::Skipped, "the module does not load", {}};
        if (const std::string why = skip_reason(check, look); !why.empty()) return {Verdict::Skipped, why, {}};
        missing = look.missing_pair_exports();
        for (const char* name : {"numbers", "texts", "memory", "output", "unload", "threads", "results"}) {
            if (name == std::string(check.name)) unjudged = look.unjudged();
        }
        look.close();
    }
    check.run(probe);
    // A module with some of the pair exports: what needed the others was left out, which a pass
    // must not hide.
    if (probe.outcome().verdict == Verdict::Ok && !missing.empty() && missing.size() < kPairExports) {
        probe.note(missing_named(missing) + ": the pairs were not used");
    }
    if (probe.outcome().verdict == Verdict::Ok && !unjudged.empty()) probe.note(unjudged);
    return probe.outcome();
}

// Runs one check in this process, with the module's standard output kept apart: anything in it
// fails the check (a finding given to the parent, or printed, as the others were).
Outcome run_here_apart(const Options& options, const CheckInfo& check) {
    const bool apart = capture_output();
    Outcome outcome = run_here(options, check);
    const Written written = captured_output();
    end_capture();
    if (apart && written.size > 0) {
        const Finding finding{Verdict::Failed,
                              "the module wrote to standard output: " +
                                  quote_text(written.start.substr(0, written.start.find('\n'))) + " (" +
                                  std::to_string(written.size) + " bytes)",
                              in_process_line(options, check.name)};
        report(options.child ? finding_record(finding) : finding_lines(check.name, outcome_of({finding}, {})).front() + "\n");
        std::vector<Finding> findings = outcome.findings;
        findings.push_back(finding);
        outcome = outcome_of(findings, {});
    }
    return outcome;
}

#if defined(_WIN32)
// A crash in a child ends it at once with the exception's code, which the parent reads, rather
// than in a debugger or a dialog.
LONG WINAPI end_with_exception(EXCEPTION_POINTERS* exception) {
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}
#endif

// What a child wrote for its parent, line by line: the calls of its current scenario, the step
// it was at, and its findings as it made them.
struct ChildReport {
    std::vector<std::string> calls;
    bool unreproducible = false;
    std::string cause;  // what the process ending from here on means (a check's "stage"), or empty
    std::string step;   // "unloading", or empty while it calls the module
    bool unloaded = false;  // the module was unloaded (at least once), and not loaded since
    bool done = false;      // the check had finished; the process was ending
    std::string skipped;    // why the check did not apply, if it did not
    std::vector<Finding> findings;
    std::vector<std::string> notes;
};

ChildReport read_report(const std::string& out) {
    ChildReport report;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.pop_back();  // a child on Windows may write text mode
        Finding finding;
        if (line == "road") {
            report.calls.clear();
            report.unreproducible = false;
            report.step.clear();
            report.cause.clear();
        } else if (line.starts_with("cause ")) {
            report.cause = line.substr(6);
        } else if (line == "unreproducible") {
            report.unreproducible = true;
        } else if (line.starts_with("loop ")) {
            report.calls.assign(1, std::string("(").append(line, 5).append(")"));
            report.step.clear();
        } else if (line.starts_with("call ")) {
            report.calls.push_back(line.substr(5));
            report.step.clear();
            report.unloaded = false;
        } else if (line == "unloading") {
            report.step = "unloading";
        } else if (line == "unloaded") {
            report.step.clear();
            report.unloaded = true;
        } else if (line == "done") {
            report.done = true;
        } else if (line.starts_with("skipped ")) {
            report.skipped = line.substr(8);
        } else if (line.starts_with("note ")) {
            report.notes.push_back(line.substr(5));
        } else if (read_finding_record(line, finding)) {
            report.findings.push_back(finding);
        }
    }
    return report;
}

// How a child ended, judged: its own findings, and one for a crash, a hang, an early exit or
// output on standard error, named by where the child was.
Outcome judge_child(const Options& options, const CheckInfo& check, const ChildRun& run) {
    const ChildReport report = read_report(run.out);
    std::vector<Finding> findings = report.findings;
    auto first_line = [](const std::string& text) {
        std::string line = text.substr(0, text.find('\n'));
        if (line.size() > 200) line = line.substr(0, 200) + "... (" + std::to_string(text.size()) + " bytes)";
        return quote_text(line);
    };
    const std::string in_process = in_process_line(options, check.name);
    if (report.done && run.exited(0)) {
        if (!run.err.empty()) {
            findings.push_back({Verdict::Failed, "the module wrote to standard error: " + first_line(run.err), in_process});
        }
        if (!report.skipped.empty() && findings.empty()) return {Verdict::Skipped, report.skipped, {}};
        return outcome_of(findings, report.notes);
    }
    std::string what = run.describe(time_limit(options));
    if (run.end == ChildRun::End::Exited) what = "the check's process " + what + " before it finished";
    // A hang's command stops itself after the same time, saying so, rather than hang in its turn.
    const double limit = run.end == ChildRun::End::TimedOut ? time_limit(options) : 0.0;
    std::string reproduce = limit > 0.0 ? in_process_line(options, check.name, limit) : in_process;
    if (!report.cause.empty()) {
        what = report.cause + ": " + what;
    } else if (report.done) {
        // Every call had returned and the module was unloaded: what crashed was left behind.
        what += " at the process's exit, after the check had finished and the module was unloaded: something the "
                "module left with the process (an exit handler, a thread's destructor, a buffer given to the C library) "
                "ran after its code was gone";
    } else if (report.step == "unloading") {
        what += " while the module was unloaded (its static destructors or unload handlers ran)";
    } else if (report.unloaded) {
        what += " after the module was unloaded";
    } else if (!report.calls.empty()) {
        what += " in " + report.calls.back();
        if (!report.unreproducible && report.calls.size() <= kLongestReproduction) {
            reproduce = modhost_line(options, limit);
            for (const std::string& c : report.calls) reproduce.append(" ").append(shell_quoted(c));
        }
    }
    if (!run.err.empty()) what += "; standard error: " + first_line(run.err);
    findings.push_back({Verdict::Failed, what, reproduce});
    return outcome_of(findings, report.notes);
}

// Where an analyzer's error came, from the check's lines before it.
ErrorPlace place_of(const std::string& lines) {
    const ChildReport report = read_report(lines);
    ErrorPlace place;
    // Calls made after the last unload (a check that reloads, calls from threads after a loop's
    // line) are where it came.
    const std::size_t unloaded = lines.rfind("\nunloaded\n");
    const bool calls_since = unloaded == std::string::npos || lines.find("\nloop ", unloaded) != std::string::npos ||
                             lines.find("\ncall ", unloaded) != std::string::npos;
    if (report.done) {
        place.where = "at the process's exit, after the check had finished and the module was unloaded";
    } else if (report.step == "unloading") {
        place.where = "while the module was unloaded (its static destructors or unload handlers)";
    } else if (report.unloaded && !calls_since) {
        place.where = "after the module was unloaded";
    } else if (!report.calls.empty()) {
        place.where = "in " + report.calls.back();
        if (!report.unreproducible && report.calls.size() <= kLongestReproduction) place.calls = report.calls;
    } else {
        place.where = "as the module loaded";
    }
    return place;
}

void print_outcome(const Options& options, const CheckInfo& check, const Outcome& outcome) {
    if (options.all_findings) {
        for (const std::string& line : finding_lines(check.name, outcome)) std::printf("%s\n", line.c_str());
    } else {
        std::printf("%s\n", outcome_line(check.name, outcome).c_str());
    }
    std::fflush(stdout);
}

std::string module_path(const std::string& module) {
    if (module.find_first_of("/\\.") == std::string::npos) return HostModule::installed_or_beside(module);
    if (module.find_first_of("/\\") == std::string::npos) return "./" + module;  // not a search of the loader's
    return module;
}

void check_usage(std::FILE* to = stderr) {
    std::fprintf(to,
                 "usage: modhost --check [--sig Name:ARGS>R]... [--unchecked NAME]... [--trusted-handles] [--threads]\n"
                 "                       [--strict] [--only-failed] [--all-findings] [--checks A,B] [--timeout SECONDS]\n"
                 "                       [--seed N]\n"
                 "                       [--emulator 'PROGRAM;ARG...'] [--fast] MODULE\n"
                 "       modhost --check --only CHECK [--sig ...] [--trusted-handles] [--threads] MODULE\n"
                 "       modhost --check --list\n");
}

}  // namespace
}  // namespace check

using namespace check;


namespace {
// A described module's signatures and roles, as --sig for every check (and in the commands that
// reproduce a finding). Read in a child of its own (`modhost --describe`), as every call into the
// module is made. A --sig that contradicts the description is refused.
bool add_described(Options& options, const std::string& self) {
    std::vector<std::string> words = options.emulator;
    words.insert(words.end(), {self, "--describe", options.path});
    const std::string program = words.front();
    words.erase(words.begin());
    const ChildRun run = run_child(program, words, time_limit(options), options.environment);
    if (!run.exited(0)) return true;  // no description (or no load, which the load check names)
    Description description;
    std::string error;
    if (!parse_description(run.out, description, error)) {
        std::fprintf(stderr, "modhost: %s: %s\n", options.path.c_str(), error.c_str());
        return false;
    }
    std::vector<std::string> written;
    for (const auto& [name, documentation] : description.exports) {
        written.push_back(name + ":" + description.signatures.at(name).written());
    }
    written.push_back(std::string("DblkitDescribe:>s"));
    if (!description.last_error.empty()) written.push_back(description.last_error + ":>s");
    for (const std::string& sig : written) {
        const std::string name = sig.substr(0, sig.find(':'));
        if (const auto d = options.declared.find(name); d != options.declared.end()) {
            if (name + ":" + d->second.written() == sig) continue;
            std::fprintf(stderr, "modhost: --sig %s:%s contradicts the module's description, %s\n", name.c_str(),
                         d->second.written().c_str(), sig.c_str());
            return false;
        }
        if (!parse_signature(sig, options.declared, error)) {
            std::fprintf(stderr, "modhost: %s: %s\n", options.path.c_str(), error.c_str());
            return false;
        }
        options.sig_words.push_back(sig);
    }
    for (const auto& [kind, most] : description.limits) {
        const auto given = options.limits.find(kind);
        if (given != options.limits.end() && given->second != most) {
            std::fprintf(stderr, "modhost: --limit %s:%zu contradicts the module's description, limit %s %zu\n", kind.c_str(),
                         given->second, kind.c_str(), most);
            return false;
        }
        options.limits[kind] = most;
    }
    return true;
}

// --limit KIND:N, N a whole number from 1.
bool parse_limit(const std::string& text, Options& options) {
    const auto colon = text.find(':');
    double most = 0.0;
    const std::string kind = text.substr(0, colon);
    if (colon == std::string::npos || kind.empty() ||
        kind.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos ||
        !parse_number(text.substr(colon + 1), most) || !(most >= 1.0 && most <= 1e9) || most != std::floor(most)) {
        std::fprintf(stderr, "modhost: --limit wants KIND:N, N a whole number from 1 (series:16), not %s\n", text.c_str());
        return false;
    }
    options.limits[kind] = static_cast<std::size_t>(most);
    return true;
}
}  // namespace

int run_check(const std::vector<std::string>& arguments) {
    Options options;
    bool timeout_given = false;
    std::string in_turn;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        const bool has_value = i + 1 < arguments.size();
        if (a == "--sig" && has_value) {
            std::string error;
            if (!parse_signature(arguments[i + 1], options.declared, error)) {
                std::fprintf(stderr, "modhost: %s\n", error.c_str());
                return kExitUsage;
            }
            options.sig_words.push_back(arguments[++i]);
        } else if (a == "--limit" && has_value) {
            if (!parse_limit(arguments[++i], options)) return kExitUsage;
        } else if (a == "--timeout" && has_value) {
            const std::string& value = arguments[++i];
            double seconds = 0.0;
            if (!parse_number(value, seconds) || !(seconds > 0.0 && seconds <= 3600.0)) {
                std::fprintf(stderr, "modhost: --timeout wants seconds, from above 0 to 3600, not %s\n", value.c_str());
                return kExitUsage;
            }
            options.timeout = seconds;
            timeout_given = true;
        } else if (a == "--seed" && has_value) {
            const std::string& value = arguments[++i];
            double seed = 0.0;
            if (!parse_number(value, seed) || !(seed >= 0.0 && seed < 9007199254740992.0) || seed != std::floor(seed)) {
                std::fprintf(stderr, "modhost: --seed wants a whole number from 0 to 2^53, not %s\n", value.c_str());
                return kExitUsage;
            }
            options.seed = static_cast<std::uint64_t>(seed);
        } else if (a == "--only" && has_value) {
            options.only = arguments[++i];
            if (find_check(options.only) == nullptr) {
                std::fprintf(stderr, "modhost: no check named %s (modhost --check --list)\n", options.only.c_str());
                return kExitUsage;
            }
        } else if (a == "--unchecked" && has_value) {
            // A kit export is known by its name: it is checked all the same.
            if (kit_signatures().count(arguments[++i]) == 0) options.unchecked.push_back(arguments[i]);
        } else if (a == "--emulator" && has_value) {
            // One argument, its words separated by ';' as CMake writes a list.
            const std::string& words = arguments[++i];
            for (std::size_t at = 0; at <= words.size();) {
                const std::size_t end = std::min(words.find(';', at), words.size());
                if (end > at) options.emulator.push_back(words.substr(at, end - at));
                at = end + 1;
            }
        } else if (a == "--checks" && has_value) {
            const std::string& names = arguments[++i];
            for (std::size_t at = 0; at <= names.size();) {
                const std::size_t end = std::min(names.find(',', at), names.size());
                options.checks.push_back(names.substr(at, end - at));
                if (find_check(options.checks.back()) == nullptr) {
                    std::fprintf(stderr, "modhost: no check named %s (modhost --check --list)\n",
                                 options.checks.back().c_str());
                    return kExitUsage;
                }
                at = end + 1;
            }
        } else if (a == "--all-findings") {
            options.all_findings = true;
        } else if (a == "--trusted-handles") {
            options.trusted = true;
        } else if (a == "--strict") {
            options.strict = true;
        } else if (a == "--only-failed") {
            options.only_failed = true;
        } else if (a == "--threads") {
            options.threads = true;
        } else if (a == "--fast") {
            options.fast = true;
        } else if (a == "--list") {
            options.list = true;
        } else if (a == "--help" || a == "-h") {
            check_usage(stdout);
            std::printf(
                "\n"
                "  --sig Name:ARGS>R   describes an export that is not the kit's, so that it can be called; its\n"
                "                      handles: [kind] first takes one, ~[kind] first ends it, >[kind] makes one\n"
                "  --limit KIND:N      at most N objects of KIND may be live at once (a described module states\n"
                "                      it): no check keeps more, and making one more must fail cleanly\n"
                "  --unchecked NAME    an export listed without a signature: named as not checked, not called\n"
                "  --trusted-handles   the module trusts its handles (the host passes only live ones): no\n"
                "                      stale or made-up handle that could name a pair is passed\n"
                "  --threads           the module may be called from many threads at once: its pair and\n"
                "                      text exports are called from 8\n"
                "  --strict            a warning fails too\n"
                "  --only-failed       prints only the checks that failed or warned\n"
                "  --all-findings      prints every finding of a check, a line each, not only the first\n"
                "  --checks A,B        runs only these checks (modhost --check --list names them)\n"
                "  --timeout SECONDS   the time a call may take (10; six times more under --emulator), in\n"
                "                      CPU time: a busy machine only gives more; with --only, the check\n"
                "                      stops itself after it\n"
                "  --seed N            the sequences check's random sequences (1); a finding names its seed\n"
                "  --emulator 'P;A'    modhost runs under this emulator (qemu-aarch64;-L;/usr/aarch64-linux-gnu):\n"
                "                      the checks' processes are started through it\n"
                "  --fast              the checks' calls are not run again under valgrind (Memcheck, and\n"
                "                      Helgrind for threads): memory and race faults are then not looked for\n"
                "  --only CHECK        runs one check in this process, for a debugger\n");
            std::printf("\nchecks (modhost --check --list):\n");
            for (const CheckInfo& c : kChecks) std::printf("  %-12s %s\n", c.name, c.what);
            return 0;
        } else if (a == "--in-turn" && has_value) {
            in_turn = arguments[++i];  // internal: checks run one after the other in this child, for an analyzer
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
    // A child runs with these; the in-process run (--only) is given them by the command that
    // reproduces a finding, so its own lines name them too.
    options.environment = child_environment();
    options.analyzer = running_under();

    if (options.child && !in_turn.empty()) {
        // Each check's lines after "check NAME", so that an analyzer's report, in the same stream,
        // falls in the check it came in.
        for (std::size_t at = 0; at <= in_turn.size();) {
            const std::size_t end = std::min(in_turn.find(',', at), in_turn.size());
            if (const CheckInfo* check = find_check(in_turn.substr(at, end - at))) {
                report(std::string("check ") + check->name + "\n");
                run_here_apart(options, *check);
                report_new_leaks();
                report("checked\n");
            }
            at = end + 1;
        }
        report(std::string("check ") + kObjectsLeftLive + "\n");
        leave_one_object(options);
        report_new_leaks();
        report("checked\n");
        report("done\n");
        return 0;
    }
    if (!options.only.empty()) {
        const CheckInfo& check = *find_check(options.only);
        if (options.child) {
#if defined(_WIN32)
            SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
            SetUnhandledExceptionFilter(end_with_exception);
#endif
        }
        // Run alone with a time limit (a hang's command), the check stops itself after it.
        if (!options.child && timeout_given) {
            start_time_limit(time_limit(options), kExitFailed);
            step_begins("the " + options.only + " check");  // until its first call, and where it calls directly
        }
        const Outcome outcome = run_here_apart(options, check);
        if (options.child) {
            if (outcome.verdict == Verdict::Skipped) report("skipped " + outcome.message + "\n");
            report("done\n");  // what comes after (a crash at exit) is the module's doing
            return 0;
        }
        if (outcome.findings.empty()) print_outcome(options, check, outcome);  // findings were printed as found
        return outcome.verdict == Verdict::Failed || (options.strict && outcome.verdict == Verdict::Warning) ? kExitFailed : 0;
    }

    // Each check in a child process: this program again, running that check alone.
    const std::string self = self_executable();
    if (!add_described(options, self)) return kExitUsage;
    int passed = 0, failed = 0, warnings = 0, skipped = 0, not_asked = 0;
    bool loads = true;
    std::vector<std::string> child = options.emulator;
    child.insert(child.end(), {self, "--check", "--child"});
    if (options.trusted) child.push_back("--trusted-handles");
    if (options.threads) child.push_back("--threads");
    child.insert(child.end(), {"--seed", std::to_string(options.seed)});  // the sequences check's
    for (const std::string& sig : options.sig_words) child.insert(child.end(), {"--sig", sig});
    for (const std::string& limit : limit_words(options)) child.insert(child.end(), {"--limit", limit});
    for (const std::string& name : options.unchecked) child.insert(child.end(), {"--unchecked", name});
    if (!options.emulator.empty()) {
        std::string words;
        for (const std::string& w : options.emulator) words += (words.empty() ? "" : ";") + w;
        child.insert(child.end(), {"--emulator", words});  // for the commands it prints
    }
    child.push_back(options.path);
    const std::string program = child.front();
    child.erase(child.begin());
    std::vector<std::pair<const CheckInfo*, Outcome>> outcomes;
    for (const CheckInfo& check : kChecks) {
        Outcome outcome;
        if (!options.checks.empty() &&
            std::find(options.checks.begin(), options.checks.end(), check.name) == options.checks.end()) {
            ++not_asked;  // counted on the summary line, not a line each: the user left them out
            continue;
        }
        if (check.needs_load && !loads) {
            outcome = {Verdict::Skipped, "the module does not load", {}};
        } else if (std::string(check.name) == "threads" && !options.threads) {
            outcome = {Verdict::Skipped, "not asked for (--threads, for a module that may be called from many threads at once)", {}};
        } else {
            std::vector<std::string> words = child;
            words.insert(words.end() - 1, {"--only", check.name});
            const ChildRun run = run_child(program, words, time_limit(options), options.environment);
            outcome = judge_child(options, check, run);
        }
        if (std::string(check.name) == "load" && outcome.verdict == Verdict::Failed) loads = false;
        outcomes.emplace_back(&check, outcome);
    }

    // The checks' calls again under the analyzers, where they run: their errors are findings of
    // the check they came in.
    AnalyzerSetup setup;
    std::string no_analyzers;
    const bool analyzers = find_analyzers(options, setup, no_analyzers) && loads;
    if (!loads) no_analyzers = "the module does not load";
    std::vector<std::string> unfinished;
    std::vector<std::string> analyzed[2];
    const Analyzer* tools[2] = {&memory_analyzer(), &race_analyzer()};
    if (analyzers) {
        const AnalyzedRun run{&options, &setup, program, child, place_of, [&](const std::string& name) {
                                  for (const auto& [check, outcome] : outcomes) {
                                      if (check->name == name) return outcome.verdict == Verdict::Failed;
                                  }
                                  return false;
                              }};
        for (int t = 0; t < 2; ++t) {
            for (const auto& [check, outcome] : outcomes) {
                // A check that hung in its own run would hang again, only slower.
                const bool hung = std::any_of(outcome.findings.begin(), outcome.findings.end(), [](const Finding& f) {
                    return f.what.find("did not return within") != std::string::npos;
                });
                if (outcome.verdict != Verdict::Skipped && !hung && analyzes(*tools[t], check->name)) {
                    analyzed[t].push_back(check->name);
                }
            }
            if (analyzed[t].empty()) continue;
            for (auto& [name, found] : run_under_analyzer(run, *tools[t], analyzed[t], unfinished)) {
                for (auto& [check, outcome] : outcomes) {
                    if (check->name != name || found.empty()) continue;
                    std::vector<Finding> findings = outcome.findings;
                    findings.insert(findings.end(), found.begin(), found.end());
                    outcome = outcome_of(findings, {});
                }
            }
        }
    }

    for (const auto& [check, outcome] : outcomes) {
        switch (outcome.verdict) {
            case Verdict::Ok: ++passed; break;
            case Verdict::Failed: ++failed; break;
            case Verdict::Warning: ++warnings; break;
            case Verdict::Skipped: ++skipped; break;
        }
        if (!options.only_failed || outcome.verdict == Verdict::Failed || outcome.verdict == Verdict::Warning) {
            print_outcome(options, *check, outcome);
        }
    }
    // Whether the analyzers looked, in one line: a pass without them says less.
    if (analyzers) {
        std::printf("analyzers: %s on %zu check%s, %s on %zu", tools[0]->name, analyzed[0].size(),
                    analyzed[0].size() == 1 ? "" : "s", tools[1]->name, analyzed[1].size());
        for (const std::string& u : unfinished) std::printf("; %s", u.c_str());
        std::printf(" (suppressions: %s)\n", setup.suppressions.c_str());
    } else {
        std::printf("analyzers: not run (%s): memory and race faults were not looked for\n", no_analyzers.c_str());
    }
    std::printf("check: %d passed, %d failed, %d warning%s", passed, failed, warnings, warnings == 1 ? "" : "s");
    if (skipped > 0) std::printf(", %d skipped", skipped);
    if (not_asked > 0) std::printf(", %d not asked for (--checks)", not_asked);
    std::printf("\n");
    return failed > 0 || (options.strict && warnings > 0) ? kExitFailed : 0;
}
