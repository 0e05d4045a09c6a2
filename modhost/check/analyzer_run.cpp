// The checks' calls run again under an analyzer: the checks in turn in one child (valgrind starts
// slowly, so one start serves them all), each check's part of the report told by the child's
// "check NAME" lines. A child that ends before its last check (a crash that only the analyzer's
// run shows) is named in that check, and the checks after it run in a new child.
#include "analyzer.h"

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define KIT_HAVE_MEMCHECK_REQUESTS 1
#endif
#endif

#include <algorithm>
#include <set>

#include "child_process.h"

namespace check {

void report_new_leaks() {
#if defined(KIT_HAVE_MEMCHECK_REQUESTS)
    // Under Memcheck, the blocks lost or still reachable since the last search, reported now, so
    // that they fall in the check that left them; elsewhere nothing.
    VALGRIND_DO_ADDED_LEAK_CHECK;
#endif
}

void leave_one_object(const Options& options) {
    Probe probe(options, kObjectsLeftLive);
    if (!probe.open()) return;
    // Of each kind: objects made on every road a maker has (a new place, and one an ended object
    // left), each used by every export that takes it (which may grow what the object holds), so
    // that each function that allocates for an object is seen here.
    for (const Kind& kind : probe.kinds()) {
        if (kind.maker == nullptr) continue;
        const double first = probe.call(*kind.maker, {});
        double last = probe.call(*kind.maker, {});
        if (kind.ender != nullptr) {
            probe.call(*kind.ender, {number(first)});
            last = probe.call(*kind.maker, {});
        }
        for (const Export* taker : kind.takers) probe.call(*taker, {number(last)});
    }
    probe.close();
}

namespace {

// Whether the child had written "done": its checks were over.
bool read_report_done(const std::string& lines) {
    return lines.starts_with("done\n") || lines.find("\ndone\n") != std::string::npos;
}

// The check whose lines `before` ends in, its own lines since its "check NAME" line, and whether
// it had finished ("checked").
std::string current_check(const std::string& before, std::string& lines, bool& finished) {
    std::size_t start = std::string::npos;
    for (std::size_t p = before.find("check "); p != std::string::npos; p = before.find("check ", p + 1)) {
        if (p == 0 || before[p - 1] == '\n') start = p;
    }
    if (start == std::string::npos) return {};
    const std::size_t end = before.find('\n', start);
    lines = before.substr(end + 1);
    finished = lines.starts_with("checked\n") || lines.find("\nchecked\n") != std::string::npos;
    return before.substr(start + 6, end - start - 6);
}

}  // namespace

std::map<std::string, std::vector<Finding>> run_under_analyzer(const AnalyzedRun& run, const Analyzer& analyzer,
                                                               std::vector<std::string> checks,
                                                               std::vector<std::string>& unfinished) {
    std::map<std::string, std::vector<Finding>> found;
    const Options& options = *run.options;
    while (!checks.empty()) {
        std::string list;
        for (const std::string& c : checks) list += (list.empty() ? "" : ",") + c;
        std::vector<std::string> arguments = run.arguments;
        arguments.insert(arguments.end() - 1, {"--in-turn", list});
        const std::vector<std::string> words = under_analyzer(analyzer, *run.setup, run.program, arguments);
        // A step's limit (the child's progress is judged step by step, not the run as a whole).
        const double limit = time_limit(options) * kAnalyzerSlowdown;
        const ChildRun child = run_child(words.front(), std::vector<std::string>(words.begin() + 1, words.end()), limit,
                                         options.environment);
        const std::vector<AnalyzerError> errors = read_analyzer_report(child.out);
        // Where the objects left live were allocated: as seen, and every export declared to make
        // or take a handle (what an object holds may grow in any of them). Without roles declared,
        // any export of the module's own that gives a double may make an object that the host
        // owns: what it allocated is not judged a leak (nothing is guessed that could fail a
        // correct module; the checks' ok lines name the declarations to add).
        std::set<std::string> left_live;
        const bool roles = std::any_of(options.declared.begin(), options.declared.end(),
                                       [](const auto& declared) { return declared.second.has_roles(); });
        for (const auto& [name, signature] : options.declared) {
            if (signature.has_roles() || (!roles && signature.result == 'd' && kit_signatures().count(name) == 0)) {
                left_live.insert(name);
            }
        }
        for (const AnalyzerError& error : errors) {
            std::string lines;
            bool finished = false;
            if (error.kind.starts_with("Leak_") && !read_report_done(error.before) &&
                current_check(error.before, lines, finished) == kObjectsLeftLive) {
                const std::vector<std::string> names = module_functions(options, error);
                if (!names.empty()) left_live.insert(names.front());
            }
        }
        for (const AnalyzerError& error : errors) {
            if (!counts(options, error)) continue;
            std::string lines;
            bool finished = false;
            std::string check = current_check(error.before, lines, finished);
            if (check == kObjectsLeftLive) continue;
            if (error.kind.starts_with("Leak_")) {
                // By any of the module's frames: in a build that keeps a helper out of line, the
                // export that made or took the object is below it on the stack.
                const std::vector<std::string> names = module_functions(options, error);
                if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return left_live.count(n) != 0; })) {
                    continue;
                }
#if defined(KIT_HAVE_MEMCHECK_REQUESTS)
                // Each check's leaks were reported after it: the search at the exit repeats them.
                if (read_report_done(error.before)) continue;
#endif
                // Threads that called the module end after its unload there, so that what the
                // module keeps for each thread (under a thread key, deleted at unload) cannot be
                // released: no leak of the module's.
                if (check == "leftovers") continue;
            }
            if (check.empty()) check = checks.front();  // as the child started
            const Finding finding = analyzer_finding(options, analyzer, *run.setup, check, error, run.place_of(lines));
            std::vector<Finding>& of_check = found[check];
            if (std::none_of(of_check.begin(), of_check.end(), [&](const Finding& f) { return f.what == finding.what; })) {
                of_check.push_back(finding);
            }
        }
        // Where the child stopped: after its last check, or in one.
        std::string lines;
        bool finished = false;
        const std::string last = current_check(child_lines(child.out), lines, finished);
        const auto at = std::find(checks.begin(), checks.end(), last);
        if ((last == checks.back() || last == kObjectsLeftLive) && finished) break;  // (a crash at its exit is the check's own run's to name)
        if (at == checks.end() || child.end == ChildRun::End::NotStarted) {
            unfinished.push_back(std::string(analyzer.name) + " could not run the checks (" + child.describe(limit) + ")");
            break;
        }
        if (!finished) {
            if (child.end == ChildRun::End::TimedOut) {
                unfinished.push_back(std::string(analyzer.name) + " did not finish " + last + " within " +
                                     std::to_string(static_cast<int>(limit)) + " s");
            } else if (found[last].empty() && !run.failed(last)) {
                found[last].push_back({Verdict::Failed,
                                       std::string(analyzer.name) + ": under it the check's process " +
                                           child.describe(limit) + " before it finished",
                                       analyzer_finding(options, analyzer, *run.setup, last, {}, {}).reproduce});
            }
        }
        checks.erase(checks.begin(), at + 1);
    }
    return found;
}

}  // namespace check
