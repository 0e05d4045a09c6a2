// modhost --check as a module writer runs it: a separate process, judged by its lines and its
// exit status. The fixtures are small modules with one fault each (check_fixture.cpp).
#include <string>
#include <vector>

#include "child_process.h"
#include "kit_test.h"

namespace {

std::string modhost_path() {
#if defined(_WIN32)
    return HostModule::executable_dir() + "modhost.exe";
#else
    return HostModule::executable_dir() + "modhost";
#endif
}

ChildRun modhost(const std::vector<std::string>& arguments, double timeout = 120.0) {
    return run_child(modhost_path(), arguments, timeout);
}

// Whether `out` has a line that starts with `start`.
bool has_line(const std::string& out, const std::string& start) {
    return out.starts_with(start) || out.find("\n" + start) != std::string::npos;
}

// The rest of the first line that starts with `start`.
std::string line_after(const std::string& out, const std::string& start) {
    const auto at = out.starts_with(start) ? 0 : out.find("\n" + start);
    if (at == std::string::npos) return {};
    const auto from = at + (at == 0 ? 0 : 1) + start.size();
    return out.substr(from, out.find('\n', from) - from);
}

class CheckTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(KIT_EMULATOR)
        GTEST_SKIP() << "modhost --check starts itself again, which an emulated program cannot do here";
#elif defined(KIT_SANITIZE_address) || defined(KIT_SANITIZE_thread)
        GTEST_SKIP() << "a sanitizer's allocator and its report at exit change what the memory and text checks see";
#endif
    }
};

TEST_F(CheckTest, EachFixtureFailsTheCheckOfItsFault) {
    struct Case {
        const char* fixture;
        const char* check;
    };
    const Case cases[] = {
        {"fixture_nan_handle", "numbers"},   {"fixture_hang", "numbers"},     {"fixture_null_text", "texts"},
        {"fixture_freed_text", "texts"},     {"fixture_exception", "texts"},  {"fixture_cpp_export", "exports"},
        {"fixture_stale_handle", "pairs"},   {"fixture_leak", "memory"},
#if !defined(_WIN32)
        {"fixture_gnu_unique", "unload"},
#endif
    };
    for (const Case& c : cases) {
        const ChildRun run = modhost({"--check", "--timeout", "5", HostModule::beside_executable(c.fixture)});
        EXPECT_TRUE(run.exited(1)) << c.fixture << ": " << run.describe(0) << "\n" << run.out << run.err;
        EXPECT_TRUE(has_line(run.out, "ok load")) << c.fixture << "\n" << run.out;
        EXPECT_TRUE(has_line(run.out, std::string("FAILED ") + c.check + ": ")) << c.fixture << "\n" << run.out;
        EXPECT_EQ(run.err, "") << c.fixture;
    }
    // The same module without a fault passes every check.
    const ChildRun run = modhost({"--check", "--strict", HostModule::beside_executable("fixture_none")});
    EXPECT_TRUE(run.exited(0)) << run.out << run.err;
    EXPECT_NE(run.out.find("check: 8 passed, 0 failed, 0 warnings, 1 skipped\n"), std::string::npos) << run.out;
}

// What a crash, a hang and an exception look like, with the call that caused them.
TEST_F(CheckTest, FindingsNameTheCallAndHowToReproduceIt) {
    const std::string nan = HostModule::beside_executable("fixture_nan_handle");
    ChildRun run = modhost({"--check", nan});
    const std::string finding = line_after(run.out, "FAILED numbers: ");
    EXPECT_NE(finding.find("crashed: "), std::string::npos) << finding;
    EXPECT_NE(finding.find(" in Multiply(bits:0x7ff8000000000001); reproduce: modhost "), std::string::npos) << finding;
#if !defined(_WIN32)
    // The command line given reproduces the crash.
    const std::string command = finding.substr(finding.find("reproduce: modhost ") + 19);
    std::string shell = "'";
    shell.append(modhost_path()).append("' ").append(command).append(" 2>/dev/null");
    run = run_child("/bin/sh", {"-c", shell}, 60.0);
    EXPECT_TRUE(run.exited(128 + 11) || run.exited(128 + 4)) << run.describe(0) << ": " << command;  // SIGSEGV or SIGILL
#endif

    run = modhost({"--check", "--timeout", "2", HostModule::beside_executable("fixture_hang")});
    EXPECT_NE(line_after(run.out, "FAILED numbers: ").find("did not return within 2 s (killed) in SampleFunctionNumbers("),
              std::string::npos)
        << run.out;

    run = modhost({"--check", HostModule::beside_executable("fixture_exception")});
    const std::string thrown = line_after(run.out, "FAILED texts: ");
    EXPECT_NE(thrown.find("crashed: "), std::string::npos) << thrown;
    EXPECT_NE(thrown.find("SampleFunctionCharArrays(\"xxxxxxxx...\" (1048576 bytes)"), std::string::npos) << thrown;
    EXPECT_NE(thrown.find("reproduce: modhost --check --only texts "), std::string::npos) << thrown;

    run = modhost({"--check", HostModule::beside_executable("fixture_cpp_export")});
    EXPECT_NE(line_after(run.out, "FAILED exports: ").find("exports the C++ function"), std::string::npos) << run.out;
}

TEST_F(CheckTest, KitModulesPass) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> warnings;  // the checks that warn, by design
    };
    const Case cases[] = {
        {{"numtext"}, {}},
        {{"pairgen", "--strict"}, {}},
        {{"pairslots"}, {"numbers", "pairs", "memory"}},  // ids come back; live pairs stay at unload
        {{"--trusted-handles", "pairaddr"}, {"pairs", "memory"}},
        {{"--trusted-handles", "pairbits"}, {"pairs", "memory"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"--check"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ChildRun run = modhost(arguments);
        EXPECT_TRUE(run.exited(0)) << c.arguments[0] << "\n" << run.out << run.err;
        EXPECT_FALSE(has_line(run.out, "FAILED")) << run.out;
        for (const std::string& check : c.warnings) EXPECT_TRUE(has_line(run.out, "warning " + check + ": ")) << run.out;
        EXPECT_NE(run.out.find("check: "), std::string::npos) << run.out;
    }
    // Warnings fail only with --strict.
    EXPECT_TRUE(modhost({"--check", "--strict", "pairslots"}).exited(1));
}

TEST_F(CheckTest, OptionsAndUsage) {
    struct Case {
        std::vector<std::string> arguments;
        unsigned long status;
        std::string out;  // a line the output must have
    };
    const std::string probe = HostModule::beside_executable("modhost_probe");
    const Case cases[] = {
        {{"--check", "--list"}, 0, "numbers "},
        {{"--check"}, 2, ""},
        {{"--check", "--only", "nosuch", "numtext"}, 2, ""},
        {{"--check", "--timeout", "0", "numtext"}, 2, ""},
        {{"--check", "--sig", "Sum:d>s", "numtext"}, 2, ""},
        {{"--check", "numtext", "pairgen"}, 2, ""},
        {{"--check", "no_such_module"}, 1, "FAILED load: cannot load "},
        {{"--check", "--only", "numbers", "numtext"}, 0, "ok numbers"},  // in this process
        {{"--check", "--only-failed", "pairgen"}, 0, "check: 8 passed, 0 failed, 0 warnings, 1 skipped"},
        // An export that is neither a kit export nor described cannot be called: it is named.
        {{"--check", "--only", "exports", probe}, 1, "FAILED exports: exports "},
        {{"--check", "--only", "exports", "--sig", "Concat:ss>s", "--sig", "Mix:dsds>d", "--sig", "Nothing:>s", "--sig",
          "IsNull:s>d", probe},
         0, "ok exports"},
        {{"--check", "--only", "exports", "--sig", "Absent:d>d", "numtext"}, 1,
         "FAILED exports: Absent is described with --sig but not exported"},
    };
    for (const Case& c : cases) {
        const ChildRun run = modhost(c.arguments);
        EXPECT_TRUE(run.exited(c.status)) << c.arguments.back() << ": " << run.describe(0) << "\n" << run.out << run.err;
        if (!c.out.empty()) {
            EXPECT_TRUE(has_line(run.out, c.out)) << c.arguments.back() << "\n" << run.out;
        }
    }
    const ChildRun quiet = modhost({"--check", "--only-failed", "pairgen"});
    EXPECT_FALSE(has_line(quiet.out, "ok ")) << quiet.out;
}

}  // namespace
