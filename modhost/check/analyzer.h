// The standard analyzers that run a check's calls again in a child of their own: Valgrind's
// Memcheck (undefined values that reach a branch or an address, accesses outside a block or into
// freed memory, wrong frees, memory the module left behind after its unload) and Helgrind (two
// threads that touch the same memory unordered). Which apply here, the command that runs a child under
// one, and each error it reports turned into a finding.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "analyzer_report.h"
#include "probe.h"

namespace check {

struct Analyzer {
    const char* tool;  // valgrind --tool=TOOL
    const char* name;  // as a finding names it
    std::vector<std::string> options;
};

// Memcheck, over every check that calls the module but those that judge time.
const Analyzer& memory_analyzer();
// Helgrind, over the checks that call the module from threads. (Of DRD and Helgrind, the one that
// made fewer false reports on the kit's own modules and correct fixtures: docs/modhost.md.)
const Analyzer& race_analyzer();
bool analyzes(const Analyzer& analyzer, const std::string& check);

// Where the analyzers are found: valgrind, and the suppression file beside modhost (a build
// tree) or in the installed module folder.
struct AnalyzerSetup {
    std::string valgrind;
    std::string suppressions;
};

// The setup, or why the analyzers cannot run here (the reason, for the summary's one line).
bool find_analyzers(const Options& options, AnalyzerSetup& setup, std::string& why_not);

// The analyzer this process runs under ("memcheck", "helgrind"), or empty.
std::string running_under();

// The program and its arguments that run `program arguments` under the analyzer, its XML report
// written to descriptor 1 among the child's own lines.
std::vector<std::string> under_analyzer(const Analyzer& analyzer, const AnalyzerSetup& setup, const std::string& program,
                                        const std::vector<std::string>& arguments);

// Where an error came, as the child's lines before it tell.
struct ErrorPlace {
    std::string where;               // "in Multiply(h)", "while the module was unloaded", ...
    std::vector<std::string> calls;  // the calls that replay it, or empty (the in-process run does)
};

Finding analyzer_finding(const Options& options, const Analyzer& analyzer, const AnalyzerSetup& setup,
                         const std::string& check, const AnalyzerError& error, const ErrorPlace& place);

// Whether the error is the module's to answer for: a memory error, a race, and a leak whose block
// the module's code allocated.
bool counts(const Options& options, const AnalyzerError& error);

// Each step costs many times more under an analyzer: the time limit grows, as under an emulator.
constexpr double kAnalyzerSlowdown = 6.0;

// What running checks under an analyzer needs from the driver.
struct AnalyzedRun {
    const Options* options;
    const AnalyzerSetup* setup;
    std::string program;                 // modhost
    std::vector<std::string> arguments;  // a check's child's, the module last, without --only
    std::function<ErrorPlace(const std::string& lines)> place_of;  // from the check's lines before an error
    std::function<bool(const std::string& check)> failed;          // whether the check's own run failed
};

// Runs `checks` in turn in a child under the analyzer (another child for those after one that
// ended it): each error it reports is a finding of the check it came in. What the child judged
// itself is not taken (loops are cut short under an analyzer). A run that could not finish, for
// the summary line, goes to `unfinished`.
std::map<std::string, std::vector<Finding>> run_under_analyzer(const AnalyzedRun& run, const Analyzer& analyzer,
                                                               std::vector<std::string> checks,
                                                               std::vector<std::string>& unfinished);

// In a child running checks in turn: under Memcheck, the leaks since the last call of this
// reported now, in the check that left them.
void report_new_leaks();

// After the checks in turn: objects of each kind that its maker made, left live at the unload, so
// that the leaks they show are known for what they are. Such objects, which the checks leave too, are
// the memory check's to judge (a warning; information with --trusted-handles), not a leak here.
constexpr const char* kObjectsLeftLive = "(objects left live)";
void leave_one_object(const Options& options);

// The module's frames in the error's stacks, by their functions' names (or addresses), the
// innermost first: whatever the optimiser inlined, an export that made or took an object is among
// them when one of its helpers allocated.
std::vector<std::string> module_functions(const Options& options, const AnalyzerError& error);

}  // namespace check
