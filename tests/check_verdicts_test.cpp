// How modhost --check reaches its verdicts: a hang judged by progress and CPU time (so that a busy
// machine changes no verdict), a check's failure not hidden by its warning, and exports listed
// without signatures (as an earlier kit's dblkit_add_module listed them) named, not missing. The
// fixtures' rows in check_test.cpp's table add a module slow in every call, a wait that never ends
// and a signed zero.
#include <string>
#include <vector>

#include "check_run.h"
#include "time_limit.h"

#if defined(__linux__)
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>
#endif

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

#if defined(__linux__)
// The first child of `parent` found in /proc, or 0.
pid_t child_of(pid_t parent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        const std::size_t close = stat.rfind(')');  // "pid (name) state ppid ..."
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent && state != 'Z') {
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
        }
    }
    return 0;
}

// Whether a process runs (a zombie waiting for init counts as ended).
bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// modhost killed from outside (a CI's time limit, kill -9) while a check's child hangs: the child
// goes with it rather than waiting for ever beside the next run.
TEST_F(CheckTest, ACheckKilledFromOutsideLeavesNoChild) {
    const std::string program = modhost_path(), module = HostModule::beside_executable("fixture_verdict_block");
    std::vector<std::string> words = {program, "--check", "--fast", "--checks", "numbers", "--timeout", "600", module};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // Bounded waits far beyond what an idle machine needs, so that only a fault fails.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    pid_t child = 0;
    while ((child = child_of(host)) == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    ASSERT_NE(child, 0) << "modhost started no child within 120 s";
    while (running(child) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool left = running(child);
    if (left) kill(-child, SIGKILL);
    EXPECT_FALSE(left) << "the check's child " << child << " still ran after modhost was killed";
}
#endif

}  // namespace
