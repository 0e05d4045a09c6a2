// modhost --check on a module with nothing or not everything to call, and the kit's modules and
// correct fixtures through the results, locale and cost checks. Each fixture of
// check_fixture_results.cpp failing its check, with the cause named, is a row of check_test.cpp's
// table.
#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "check_run.h"

namespace {

// The rest of the line of `out` that starts with `start`, or "(none)".
std::string line_or_none(const std::string& out, const std::string& start) {
    return has_line(out, start) ? line_after(out, start) : "(none)";
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Where the machine has no locale with a decimal comma, the locale check says so and is skipped.
const char* const kNoCommaLocale = "no locale with a decimal comma is installed";

using CheckResultsTest = CheckTest;

// A check that needs an export the module lacks says so, rather than passing.
TEST_F(CheckResultsTest, ChecksNameTheMissingExportsTheyNeed) {
    ChildRun run = modhost({"--check", "--fast", HostModule::beside_executable("fixture_results_missing_sum")});
    for (const char* check : {"pairs", "conversions", "cost"}) {
        EXPECT_EQ(line_or_none(run.out, std::string("skipped ") + check + ": "),
                  "Sum is missing: the pair checks need all five pair exports")
            << run.out;
    }
    for (const char* check : {"unload", "numbers", "memory", "results"}) {
        EXPECT_TRUE(has(line_or_none(run.out, std::string("ok ") + check), "Sum is missing: the pairs were not used")) << run.out;
    }

    run = modhost({"--check", "--fast", HostModule::beside_executable("fixture_results_nothing_callable")});
    EXPECT_TRUE(run.exited(1)) << run.out;
    for (const char* check : {"unload", "numbers", "texts", "pairs", "memory", "results", "locale", "cost"}) {
        EXPECT_TRUE(has(line_or_none(run.out, std::string("skipped ") + check + ": "), "no export to call")) << run.out;
    }
}

// The kit's modules and the fixtures without a fault pass the checks above, whatever their design.
TEST_F(CheckResultsTest, CorrectModulesPass) {
    struct Case {
        std::vector<std::string> arguments;
        bool strict;  // the whole --check passes with --strict (the others warn by design elsewhere)
    };
    const Case cases[] = {
        {{"numtext"}, true},
        {{"--threads", "pairgen"}, true},
        {{"pairslots"}, false},
        {{"--trusted-handles", "pairaddr"}, false},
        {{"--trusted-handles", "pairbits"}, false},
        {{HostModule::beside_executable("fixture_none")}, true},
        {{HostModule::beside_executable("fixture_results_none")}, true},
    };
    for (const Case& c : cases) {
        // The checks looked at here (the others are checked on these modules elsewhere).
        std::vector<std::string> arguments = {"--check", "--fast", "--checks", "load,exports,memory,results,locale,cost"};
        if (c.strict) arguments.push_back("--strict");
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(c.arguments.back());
        const ChildRun run = modhost(arguments);
        EXPECT_TRUE(run.exited(0)) << run.describe(0) << "\n" << run.out << run.err;
        EXPECT_TRUE(line_or_none(run.out, "ok exports") != "(none)") << run.out;
        EXPECT_TRUE(line_or_none(run.out, "ok results: ") != "(none)") << run.out;
        EXPECT_FALSE(has(run.out, "FAILED memory")) << run.out;
        EXPECT_TRUE(line_or_none(run.out, has_comma_locale() ? "ok locale: " : "skipped locale: ") != "(none)") << run.out;
        const bool pairs = c.arguments.back() != "numtext";
        EXPECT_TRUE(line_or_none(run.out, pairs ? "ok cost: " : "skipped cost: no pair exports") != "(none)") << run.out;
    }
}

}  // namespace
