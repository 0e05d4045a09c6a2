// modhost --check on what the kit's exports give (results, locale), on what a call costs with many
// pairs live (cost), on what each load leaves behind (memory) and on a module with nothing or not
// everything to call (exports): each fixture of check_fixture_results.cpp fails the check of its
// fault with the cause named, and every correct module passes.
#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "kit_test.h"

namespace {

ChildRun modhost(const std::vector<std::string>& arguments) {
#if defined(_WIN32)
    return run_child(HostModule::executable_dir() + "modhost.exe", arguments, 120.0);
#else
    return run_child(HostModule::executable_dir() + "modhost", arguments, 120.0);
#endif
}

// The rest of the line of `out` that starts with `start`, or "(none)".
std::string line_after(const std::string& out, const std::string& start) {
    const auto at = out.starts_with(start) ? 0 : out.find("\n" + start);
    if (at == std::string::npos) return "(none)";
    const auto from = at + (at == 0 ? 0 : 1) + start.size();
    return out.substr(from, out.find('\n', from) - from);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Where the machine has no locale with a decimal comma, the locale check says so and is skipped.
const char* const kNoCommaLocale = "no locale with a decimal comma is installed";

// Whether this machine has one of the usual decimal-comma locales (tools/setup.sh makes one).
bool has_comma_locale() {
    bool found = false;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "German_Germany.1252", "de-DE"}) {
        if (std::setlocale(LC_ALL, name) == nullptr) continue;
        found = std::strcmp(std::localeconv()->decimal_point, ",") == 0;
        if (found) break;
    }
    std::setlocale(LC_ALL, "C");
    return found;
}

class CheckResultsTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(KIT_EMULATOR) && !defined(_WIN32)
        GTEST_SKIP() << "modhost --check starts itself again, which an emulated program cannot do here";
#elif defined(KIT_SANITIZE_address) || defined(KIT_SANITIZE_thread)
        GTEST_SKIP() << "a sanitizer's allocator and its report at exit change what the memory and text checks see";
#endif
    }
};

TEST_F(CheckResultsTest, EachFaultFailsItsCheckWithTheCauseNamed) {
    struct Case {
        const char* fixture;
        const char* check;
        std::vector<std::string> cause;  // parts of the finding
    };
    const Case cases[] = {
        {"fixture_results_float_product", "results",
         {"SampleFunctionNumbers(0.1, 3) gave 0.30000001192092896, not 0.30000000000000004 (the product of its arguments)"}},
        {"fixture_results_float_pair", "results",
         {"Multiply(h) after SetValues(h, 0.1, 3) gave 0.30000000447034836, not 0.30000000000000004 (the product)"}},
        {"fixture_results_stack_text", "results",
         {"the text result of SampleFunctionCharArrays(\"ab\", \"cd\") points into the stack below its caller, into the "
          "export's own frame, which is gone once it returns"}},
        {"fixture_results_no_terminator", "results", {"SampleFunctionCharArrays(", "not by a NUL: the text is not terminated after its "}},
        {"fixture_results_locale_number", "locale",
         {"SampleFunctionNumbers(0.1, 3) gives 0 under the locale ", ", whose decimal separator is a comma, and "
          "0.30000000000000004 in the \"C\" locale: the module reads or writes numbers through the C library's locale"}},
        {"fixture_results_list", "cost",
         {" a call with 100 live pairs and ", "each call searches the live pairs (a list?)", "reproduce: modhost --check --only cost "}},
        {"fixture_results_load_leak", "memory",
         {"loads and unloads that left no object live (about ", " bytes a load): the module leaks at each load"}},
        {"fixture_results_nothing_callable", "exports",
         {"exports nothing a host can call",
#if defined(__ELF__)
          "InitializeClass (_Z15InitializeClassv)", "C++ linkage, so the names are mangled"
#endif
         }},
        {"fixture_results_missing_sum", "exports", {"Sum is missing: a module with InitializeClass's list exports all of it"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const ChildRun run = modhost({"--check", HostModule::beside_executable(c.fixture)});
        const std::string finding = line_after(run.out, std::string("FAILED ") + c.check + ": ");
        if (std::string(c.check) == "locale" && !has_comma_locale()) {
            EXPECT_TRUE(has(run.out, std::string("skipped locale: ") + kNoCommaLocale)) << run.out;
            continue;
        }
        EXPECT_TRUE(run.exited(1)) << run.describe(0) << "\n" << run.out << run.err;
        for (const std::string& part : c.cause) EXPECT_TRUE(has(finding, part)) << part << "\n" << run.out;
        EXPECT_EQ(run.err, "");
    }
}

// A check that needs an export the module lacks says so, rather than passing.
TEST_F(CheckResultsTest, ChecksNameTheMissingExportsTheyNeed) {
    ChildRun run = modhost({"--check", HostModule::beside_executable("fixture_results_missing_sum")});
    for (const char* check : {"pairs", "conversions", "cost"}) {
        EXPECT_EQ(line_after(run.out, std::string("skipped ") + check + ": "),
                  "Sum is missing: the pair checks need all five pair exports")
            << run.out;
    }
    for (const char* check : {"unload", "numbers", "memory", "results"}) {
        EXPECT_TRUE(has(line_after(run.out, std::string("ok ") + check), "Sum is missing: the pairs were not used")) << run.out;
    }

    run = modhost({"--check", HostModule::beside_executable("fixture_results_nothing_callable")});
    EXPECT_TRUE(run.exited(1)) << run.out;
    for (const char* check : {"unload", "numbers", "texts", "pairs", "memory", "results", "locale", "cost"}) {
        EXPECT_TRUE(has(line_after(run.out, std::string("skipped ") + check + ": "), "no export to call")) << run.out;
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
        std::vector<std::string> arguments = {"--check"};
        if (c.strict) arguments.push_back("--strict");
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(c.arguments.back());
        const ChildRun run = modhost(arguments);
        EXPECT_TRUE(run.exited(0)) << run.describe(0) << "\n" << run.out << run.err;
        EXPECT_TRUE(line_after(run.out, "ok exports") != "(none)") << run.out;
        EXPECT_TRUE(line_after(run.out, "ok results: ") != "(none)") << run.out;
        EXPECT_FALSE(has(run.out, "FAILED memory")) << run.out;
        EXPECT_TRUE(line_after(run.out, has_comma_locale() ? "ok locale: " : "skipped locale: ") != "(none)") << run.out;
        const bool pairs = c.arguments.back() != "numtext";
        EXPECT_TRUE(line_after(run.out, pairs ? "ok cost: " : "skipped cost: no pair exports") != "(none)") << run.out;
    }
}

}  // namespace
