// How modhost --check reaches its verdicts: a hang judged by progress and CPU time (so that a busy
// machine changes no verdict), a check's failure not hidden by its warning, and exports listed
// without signatures (as an earlier kit's dblkit_add_module listed them) named, not missing. The
// fixtures' rows in check_test.cpp's table add a module slow in every call, a wait that never ends
// and a signed zero.
#include <string>
#include <vector>

#include "check_run.h"
#include "time_limit.h"

namespace {

// The judgement itself, with 10 s allowed a step: what a child did since its last progress.
TEST(CheckVerdicts, AStallIsJudgedByCpuTimeAndProgress) {
    using check::Stall;
    struct Case {
        const char* what;
        double wall, cpu;
        Stall expected;
    };
    const Case cases[] = {
        {"running, within the limit", 9.9, 9.9, Stall::None},
        {"spinning alone", 10.0, 10.0, Stall::Spinning},
        {"spinning on 8 threads: as much wall time as the limit all the same", 2.0, 16.0, Stall::None},
        {"starved at 8 busy processes a core: about 1/9 of a core", 60.0, 60.0 / 9, Stall::None},
        {"starved, then spinning past the limit", 95.0, 10.5, Stall::Spinning},
        {"8 threads handing a lock to each other at 8 busy processes a core: 2 % of a core", 30.0, 0.6, Stall::None},
        {"the same, for 5 s of CPU time", 150.0, 5.0, Stall::None},
        {"waiting, not yet three times the limit", 29.0, 0.0, Stall::None},
        {"waiting for ever (a deadlock, a sleep)", 30.0, 0.05, Stall::Blocked},
        {"barely running on a machine far too busy", 300.0, 5.0, Stall::Spinning},
        {"no CPU time to be read: wall time alone", 10.0, -1.0, Stall::Spinning},
        {"no CPU time to be read, within the limit", 9.9, -1.0, Stall::None},
    };
    for (const Case& c : cases) EXPECT_EQ(check::stalled({c.wall, c.cpu}, 10.0), c.expected) << c.what;
}

// modhost's own --timeout, which a hang's reproducing command carries: it leaves calls that
// return alone, and a wrong value is refused as a wrong option is.
TEST_F(CheckTest, ModhostTimeoutOption) {
    struct Case {
        std::vector<std::string> arguments;
        unsigned long status;
        std::string out;  // a line the output must have
    };
    const Case cases[] = {
        {{"--timeout", "5", "numtext", "SampleFunctionNumbers(2, 3)"}, 0, "SampleFunctionNumbers(2, 3) = 6 ["},
        {{"--timeout", "0", "numtext", "SampleFunctionNumbers(2, 3)"}, 2, ""},
        {{"--timeout", "soon", "numtext"}, 2, ""},
        {{"--timeout"}, 2, ""},
    };
    for (const Case& c : cases) {
        const ChildRun run = modhost(c.arguments);
        EXPECT_TRUE(run.exited(c.status)) << c.arguments.front() << " " << c.arguments[1 % c.arguments.size()] << ": "
                                          << run.describe(0) << "\n" << run.out << run.err;
        if (!c.out.empty()) {
            EXPECT_TRUE(has_line(run.out, c.out)) << run.out;
        }
        if (c.status == 2) {
            EXPECT_NE(run.err.find("--timeout"), std::string::npos) << run.err;
        }
    }
}

// A failure and a warning in one check: the check fails, and the status says so without --strict.
TEST_F(CheckTest, AFailureBesideAWarningFails) {
    const ChildRun checked = modhost({"--check", "--all-findings", "--checks", "load,memory", "--timeout", check_timeout(),
                                      HostModule::beside_executable("fixture_verdict_warn_and_fail")});
    EXPECT_TRUE(checked.exited(1)) << checked.describe(0) << "\n" << checked.out << checked.err;
    EXPECT_TRUE(has_line(checked.out, "FAILED memory: the module wrote to standard error: \"unloading with ")) << checked.out;
    EXPECT_TRUE(has_line(checked.out, "warning memory: memory grew by ")) << checked.out;
    EXPECT_TRUE(has_line(checked.out, "check: 1 passed, 1 failed, 0 warnings, 15 not asked for (--checks)")) << checked.out;
}

// Exports listed without a signature are present but cannot be described: named as not checked,
// and the module passes; "exports nothing" only for a table with nothing callable in it (the
// table's fixture_results_nothing_callable).
TEST_F(CheckTest, ExportsListedWithoutSignaturesAreNamedNotMissing) {
    const ChildRun checked = modhost({"--check", "--strict", "--unchecked", "Twice", "--unchecked", "Greet", "--timeout",
                                      check_timeout(), HostModule::beside_executable("fixture_names_only")});
    EXPECT_TRUE(checked.exited(0)) << checked.describe(0) << "\n" << checked.out << checked.err;
    EXPECT_TRUE(has_line(checked.out, "ok exports: 2 export(s), each one a host can call; not checked, for want of a "
                                      "signature: Twice, Greet (give each as NAME:ARGS>R in dblkit_add_module's EXPORTS"))
        << checked.out;
    // Not listed at all, they are named as exports nothing can call, and not as missing either.
    const ChildRun undescribed = modhost({"--check", "--only", "exports", HostModule::beside_executable("fixture_names_only")});
    EXPECT_TRUE(undescribed.exited(1)) << undescribed.out;
    EXPECT_TRUE(has_line(undescribed.out, "FAILED exports: exports ")) << undescribed.out;
    EXPECT_EQ(undescribed.out.find("exports nothing"), std::string::npos) << undescribed.out;
}

}  // namespace
