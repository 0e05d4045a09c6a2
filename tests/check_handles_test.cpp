// modhost --check on modules that declare what their exports do with handles (--sig roles):
// the handles and sequences checks on the faults of check_fixture_handles.cpp, each failed with
// its cause named and replayed by the command it prints; and a module without roles, of which
// nothing is guessed. The correct designs pass with --strict in their own check_ tests, whose
// roles come through dblkit_add_module's EXPORTS.
#include <string>
#include <utility>
#include <vector>

#include "check_run.h"

namespace {

const std::vector<std::string> kVecRoles = {"--sig", "VecNew:d>[vec]", "--sig", "VecPush:[vec]d>d",
                                            "--sig", "VecSum:[vec]>d", "--sig", "VecFree:~[vec]>d"};

std::vector<std::string> with(std::vector<std::string> options, const std::vector<std::string>& more) {
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

struct HandlesRow {
    const char* fixture;
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> failures;  // check, a part of its finding
};

void PrintTo(const HandlesRow& row, std::ostream* out) { *out << row.fixture; }

std::vector<HandlesRow> handles_table() {
    return {
        // VecPush's own search finds the middle vec for a NaN; the readers' search is right, so the
        // NaN reads as nothing and is written through.
        {"fixture_handles_nan_write",
         kVecRoles,
         {{"handles", "the made-up handle bits:0x7ff8000000000000 reached the live object l1 (VecSum(l1) gave "},
          {"sequences", "changed behind it (VecSum("}}},
        {"fixture_handles_revive",
         kVecRoles,
         {{"handles", "a write through the ended handle s is read back through it (VecSum(s) gave 97.5, not 0)"},
          {"sequences", "is read back through it"}}},
        // Freed blocks that still read as vecs: what is written through an ended handle stays.
        {"fixture_handles_stale_freed",
         kVecRoles,
         {{"handles", "a write through the ended handle s is read back through it (VecSum(s) gave 148, not 50.5)"}}},
        // Readings that follow rand(), whose state outlives the module: the first sequence again on
        // a fresh load reads otherwise.
        {"fixture_handles_salted", kVecRoles, {{"sequences", "sequence 0 of vec: run again on a fresh load of the module, its reading number "}}},
        {"fixture_handles_slots1024", kVecRoles, {{"sequences", " vec object got the handle of a live one ("}}},
        {"fixture_handles_gen8",
         kVecRoles,
         {{"sequences", "after 256 vec objects made and ended in one place, VecNew gave the handle of an ended one again"}}},
        {"fixture_handles_vec_leak", kVecRoles, {{"memory", "over 100000 make/use/end cycles of vec (VecNew, then VecFree;"}}},
        // A vec made on one thread is not found on another.
        {"fixture_handles_per_thread",
         with(kVecRoles, {"--threads"}),
         {{"threads", "wrong result(s) from 8 threads, each making vec objects that another ends (read on another thread: VecSum gave 0"}}},
        // Only Sum changes: the pairs check fails on one wrong result of the two.
        {"fixture_handles_stale_sum", {}, {{"pairs", "a stale handle (s, deleted) reached the later pair p0 (Sum(p0) gave 300, not 12)"}}},
    };
}

class HandlesTable : public CheckTest, public ::testing::WithParamInterface<HandlesRow> {};

TEST_P(HandlesTable, FaultsAreNamedAndReproduced) {
    const HandlesRow& row = GetParam();
    std::vector<std::string> arguments = {"--check", "--timeout", check_timeout()};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    std::string checks = "load";
    for (const auto& failure : row.failures) checks += "," + failure.first;
    arguments.insert(arguments.end(), {"--checks", checks, HostModule::beside_executable(row.fixture)});
    const ChildRun checked = modhost(arguments);
    const std::string shown = checked.describe(0) + "\n" + checked.out + checked.err;
    EXPECT_TRUE(checked.exited(1)) << shown;
    EXPECT_EQ(checked.err, "") << shown;
    for (const auto& [check, cause] : row.failures) {
        const std::string finding = line_after(checked.out, "FAILED " + check + ": ");
        EXPECT_NE(finding.find(cause), std::string::npos) << check << ": " << cause << "\n" << shown;
        if (!finding.empty()) expect_reproduced(check, finding);
    }
}

std::string handles_row_name(const ::testing::TestParamInfo<HandlesRow>& row) {
    return std::string(row.param.fixture).substr(16);  // past "fixture_handles_"
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HandlesTable, ::testing::ValuesIn(handles_table()), handles_row_name);

// A failing sequence is shrunk and printed as the calls that replay it, with its seed; the seed
// asked for is the one named, and the slot-table edges fail whatever the seed.
TEST_F(CheckTest, ASequenceIsShrunkToCallsAndNamesItsSeed) {
    std::vector<std::string> arguments = {"--check", "--checks", "sequences", "--seed", "7"};
    arguments.insert(arguments.end(), kVecRoles.begin(), kVecRoles.end());
    arguments.push_back(HostModule::beside_executable("fixture_handles_nan_write"));
    const ChildRun checked = modhost(arguments);
    const std::string finding = line_after(checked.out, "FAILED sequences: ");
    EXPECT_TRUE(finding.starts_with("seed 7, sequence ")) << checked.out;
    EXPECT_NE(finding.find(" steps to "), std::string::npos) << "shrunk: " << finding;
    const std::string replay = finding.substr(finding.find("; reproduce: ") + 13);
    EXPECT_EQ(replay.find(" --check"), std::string::npos) << "short enough for a call line: " << replay;

    arguments = {"--check", "--checks", "sequences", "--seed", "7"};
    arguments.insert(arguments.end(), kVecRoles.begin(), kVecRoles.end());
    arguments.push_back(HostModule::beside_executable("fixture_handles_gen8"));
    const std::string wraps = line_after(modhost(arguments).out, "FAILED sequences: ");
    EXPECT_NE(wraps.find(" --check --only sequences --seed 7 "), std::string::npos) << wraps;
}

// Without roles no export is taken as a maker: the module whose VecNew takes a capacity passes
// (100,000 calls of VecNew are not judged as a leak), and the checks that needed an object name
// the exports they judged without one and the --sig to add.
TEST_F(CheckTest, WithoutRolesNothingIsGuessedAndTheDeclarationIsNamed) {
    const ChildRun checked =
        modhost({"--check", "--strict", "--checks", "load,memory,numbers,handles,sequences", "--sig", "VecNew:d>d", "--sig",
                 "VecPush:dd>d", "--sig", "VecSum:d>d", "--sig", "VecFree:d>d",
                 HostModule::beside_executable("fixture_handles_slots")});
    EXPECT_TRUE(checked.exited(0)) << checked.out << checked.err;
    for (const char* check : {"memory", "numbers"}) {
        EXPECT_NE(line_after(checked.out, std::string("ok ") + check + ": ")
                      .find("VecFree, VecNew, VecPush, VecSum judged without a live object: declare their handles, as "
                            "--sig 'VecNew:d>[vec]' --sig 'VecPush:[vec]d>d'"),
                  std::string::npos)
            << checked.out;
    }
    for (const char* check : {"handles", "sequences"}) {
        EXPECT_TRUE(has_line(checked.out, std::string("skipped ") + check + ": no export makes a handle of a declared kind"))
            << checked.out;
    }
}

}  // namespace
