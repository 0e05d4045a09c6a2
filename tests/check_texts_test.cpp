// modhost --check on exports of a module's own that take or return a text, tried the way hosts
// break the text contract: argument texts in read-only memory and freed right after the call,
// allocations between calls, calls from threads and on a thread with a host's small stack, a host
// that sets a decimal-comma locale. Each faulty fixture of check_fixture_texts.c fails its check
// with the cause named, and the command its finding prints fails the same way; the correct one
// passes with --threads --strict.
#include <string>
#include <utility>
#include <vector>

#include "check_run.h"

namespace {

struct TextsRow {
    const char* fixture;
    std::vector<std::string> options;
    std::pair<std::string, std::vector<std::string>> failure;  // the check, and parts of its finding
    bool comma_locale = false;  // the fault shows only where a decimal-comma locale is installed
};

void PrintTo(const TextsRow& row, std::ostream* out) { *out << row.fixture; }

std::vector<TextsRow> texts_table() {
    std::vector<TextsRow> rows = {
        {"fixture_texts_writes_argument", {},
         {"texts", {"Weigh wrote into an argument text, which the host passed in read-only memory", ": crashed: "}}},
        {"fixture_texts_points_into", {"--sig", "Tail:s>s"},
         {"texts", {"the text result of Tail(\"a host's text 0, read-only\") points into its argument text"}}},
        {"fixture_texts_realloc_moves", {"--sig", "Twice:s>s"},
         {"texts", {"Twice given its own previous result returns another text than given a copy of it"}}},
        {"fixture_texts_big_stack", {},
         {"texts", {"Weigh needs more than 256 KiB of stack: it crashed on a thread with that much, and hosts' threads "
                    "have 256 KiB to 1 MiB", ": crashed: "}}},
        {"fixture_texts_shared_scratch", {"--threads"},
         {"threads", {"result(s) from 8 threads: a result of Weigh is not what the same call gave on one thread"}}},
        // Its result is overwritten only 50 us after the call: seen once another thread's call has run.
        {"fixture_texts_delayed_overwrite", {"--threads", "--sig", "Echo:s>s"},
         {"threads", {"wrong text result(s) from 8 threads: a text result of Echo "}}},
        {"fixture_texts_locale", {"--sig", "Show:d>s"},
         {"locale", {"Parse(\"1.5\") gives 1 under the locale ", " and 1.5 in the \"C\" locale"}}, true},
        // Correct: passes with --strict.
        {"fixture_texts_none", {"--threads"}, {}},
    };
#if defined(__GLIBC__)
    // glibc's fill of freed memory: 12 bytes of it show, and the text's 4 bytes were among them.
    rows.push_back({"fixture_texts_freed_short", {"--sig", "Head:s>s"},
                    {"texts", {"the text result of Head(null) holds the freed-memory fill (0xa5 bytes)"}}});
#endif
    return rows;
}

class CheckTexts : public CheckTest, public ::testing::WithParamInterface<TextsRow> {};

TEST_P(CheckTexts, FaultsAreNamedAndReproducedCorrectModulesPass) {
    const TextsRow& row = GetParam();
    if (row.comma_locale && !has_comma_locale()) GTEST_SKIP() << "no locale with a decimal comma is installed";
    std::vector<std::string> arguments = {"--check", "--timeout", check_timeout(), "--sig", "Weigh:s>d", "--sig", "Parse:s>d"};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    const bool faulty = !row.failure.first.empty();
    if (faulty) {
        arguments.insert(arguments.end(), {"--checks", "load," + row.failure.first});
    } else {
        arguments.push_back("--strict");
    }
    arguments.push_back(HostModule::beside_executable(row.fixture));
    const ChildRun checked = modhost(arguments);
    const std::string shown = checked.describe(0) + "\n" + checked.out + checked.err;
    EXPECT_TRUE(has_line(checked.out, "ok load")) << shown;
    EXPECT_EQ(checked.err, "") << shown;
    if (!faulty) {
        EXPECT_TRUE(checked.exited(0)) << shown;
        EXPECT_FALSE(has_line(checked.out, "FAILED") || has_line(checked.out, "warning")) << shown;
        return;
    }
    EXPECT_TRUE(checked.exited(1)) << shown;
    const std::string finding = line_after(checked.out, "FAILED " + row.failure.first + ": ");
    for (const std::string& part : row.failure.second) EXPECT_NE(finding.find(part), std::string::npos) << part << "\n" << shown;
    if (!finding.empty()) expect_reproduced(row.failure.first, finding);
}

std::string texts_row_name(const ::testing::TestParamInfo<TextsRow>& row) { return std::string(row.param.fixture).substr(8); }

INSTANTIATE_TEST_SUITE_P(Fixtures, CheckTexts, ::testing::ValuesIn(texts_table()), texts_row_name);

}  // namespace
