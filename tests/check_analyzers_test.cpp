// modhost --check with its analyzers (valgrind's Memcheck and Helgrind): each fixture of
// check_fixture_analyzers.cpp gives every result right, and has one fault that only an analyzer
// finds. Its finding names the analyzer, the check and the call, the module's line, and a
// command that, run as printed, shows the same report. Where the analyzers cannot run, the
// summary says so in one line.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "check_run.h"

namespace {

struct AnalyzerRow {
    const char* fixture;
    std::vector<std::string> options;
    std::string check;
    std::string cause;   // the start of the finding: the analyzer, its report, and where
    std::string report;  // what the analyzer writes on standard error when the command runs
};

void PrintTo(const AnalyzerRow& row, std::ostream* out) { *out << row.fixture; }

std::vector<AnalyzerRow> analyzer_rows() {
    return {
        {"fixture_an_uninit", {}, "numbers",
         "Memcheck: Conditional jump or move depends on uninitialised value(s) in SampleFunctionNumbers(0, 1), at "
         "SampleFunctionNumbers (check_fixture_analyzers.cpp:",
         "Conditional jump or move depends on uninitialised value(s)"},
        {"fixture_an_overrun", {}, "texts",
         "Memcheck: Invalid write of size 1 in SampleFunctionCharArrays(null, \"ab\"), at SampleFunctionCharArrays "
         "(check_fixture_analyzers.cpp:",
         "Invalid write of size 1"},
        {"fixture_an_freed_read", {}, "numbers",
         "Memcheck: Invalid read of size 8 in SampleFunctionNumbers(0, 1), at SampleFunctionNumbers "
         "(check_fixture_analyzers.cpp:",
         "Invalid read of size 8"},
        {"fixture_an_mismatched_free", {}, "texts",
         "Memcheck: Mismatched free() / delete / delete [] in SampleFunctionCharArrays(",
         "Mismatched free() / delete / delete []"},
        {"fixture_an_kept_table", {}, "numbers",
         "Memcheck: 256 bytes in 1 blocks are definitely lost after the module was unloaded, allocated at SampleFunctionNumbers (check_fixture_analyzers.cpp:",
         "256 bytes in 1 blocks are definitely lost"},
        {"fixture_an_racy_text", {"--threads", "--sig", "TextLength:s>d"}, "threads",
         "Helgrind: Possible data race during write of size 1 at ",
         "Possible data race during write of size 1"},
    };
}

class AnalyzerTable : public CheckTest, public ::testing::WithParamInterface<AnalyzerRow> {};

TEST_P(AnalyzerTable, OnlyTheAnalyzerFindsTheFaultAndItsCommandShowsItAgain) {
    if (!analyzers_run_here()) GTEST_SKIP() << "the analyzers do not run here (no valgrind, or not a native build)";
    const AnalyzerRow& row = GetParam();
    const std::string fixture = HostModule::beside_executable(row.fixture);
    std::vector<std::string> arguments = {"--check", "--only-failed", "--checks", "load," + row.check};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    arguments.push_back(fixture);

    // Without the analyzers, every result is right.
    std::vector<std::string> fast = arguments;
    fast.insert(fast.begin() + 1, {"--fast", "--strict"});
    const ChildRun quick = modhost(fast);
    EXPECT_TRUE(quick.exited(0)) << quick.out << quick.err;

    const ChildRun checked = modhost(arguments);
    const std::string shown = checked.describe(0) + "\n" + checked.out + checked.err;
    EXPECT_TRUE(checked.exited(1)) << shown;
    const std::string finding = line_after(checked.out, "FAILED " + row.check + ": ");
    ASSERT_TRUE(finding.starts_with(row.cause)) << row.cause << "\n" << shown;
    // The module's frame, with its line: "Name (check_fixture_analyzers.cpp:NN)".
    const std::size_t file = finding.find("(check_fixture_analyzers.cpp:");
    ASSERT_NE(file, std::string::npos) << finding;
    const std::size_t name = finding.rfind(' ', file - 2) + 1;
    const std::string frame = finding.substr(name, finding.find(')', file) + 1 - name);

    // The command, run as printed (valgrind from the PATH, modhost from the build), shows the
    // same report at the same line.
    const std::size_t at = finding.find("; reproduce: ");
    ASSERT_NE(at, std::string::npos) << finding;
    Command command = parse_command(finding.substr(at + 13));
    ASSERT_FALSE(command.words.empty());
    ASSERT_EQ(command.words.front(), "valgrind") << finding;
    const auto modhost_word = std::find(command.words.begin(), command.words.end(), "modhost");
    ASSERT_NE(modhost_word, command.words.end()) << finding;
    *modhost_word = modhost_path();
    const ChildRun again = run_child("/usr/bin/env", command.words, 300.0, command.environment);
    EXPECT_NE(again.err.find(row.report), std::string::npos) << row.report << "\n" << again.err;
    EXPECT_NE(again.err.find(frame), std::string::npos) << frame << "\n" << again.err;
}

std::string analyzer_row_name(const ::testing::TestParamInfo<AnalyzerRow>& row) {
    return std::string(row.param.fixture).substr(11);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AnalyzerTable, ::testing::ValuesIn(analyzer_rows()), analyzer_row_name);

// Where the analyzers do not run, the summary says so and why, in one line: never a silent pass.
// (Not a CheckTest: under a sanitizer, too, the line must say so.)
TEST(CheckAnalyzers, WhereTheyDoNotRunTheSummarySaysSo) {
    // A kit module: built in every preset (the fixtures are not built under the sanitizers).
    const std::string fixture = HostModule::beside_executable("pairslots");
    // What this build says before any option (a Windows program, a sanitizer), and after --fast
    // (an emulator).
#if defined(_WIN32)
    const std::string build = "valgrind does not run Windows programs";
#elif defined(KIT_SANITIZE_address) || defined(KIT_SANITIZE_thread)
    const std::string build = "modhost is built with a sanitizer, under which valgrind cannot run it";
#else
    const std::string build;
#endif
    const std::string emulated = emulator_words().empty() ? "" : "modhost runs under an emulator";
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::pair<std::string, std::string>> environment;
        std::string reason;
    };
    const Case cases[] = {
        {{"--fast"}, {}, "--fast"},
        {{}, {{"PATH", "/nonexistent"}}, "valgrind not found"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"--check", "--checks", "load"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        arguments.push_back(fixture);
        std::vector<std::string> words = emulator_words();
        if (!words.empty()) {
            std::string list;
            for (const std::string& w : words) list += (list.empty() ? "" : ";") + w;
            arguments.insert(arguments.begin() + 1, {"--emulator", list});
        }
        const ChildRun checked = run_program(modhost_path(), arguments, 300.0, c.environment);
        const std::string reason = !build.empty()                          ? build
                                   : c.reason == "--fast" || emulated.empty() ? c.reason
                                                                              : emulated;
        const std::string line = "analyzers: not run (" + reason +
                                 "): memory and race faults were not looked for";
        EXPECT_TRUE(has_line(checked.out, line)) << line << "\n" << checked.out << checked.err;
    }
}

}  // namespace
