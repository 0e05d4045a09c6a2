// modhost as a user runs it: a separate process, given calls on its command line or standard
// input, judged by what it prints and its exit status.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit_test.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

#if !defined(_WIN32)
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
#endif

// Runs modhost with `arguments`, feeding `input` on standard input.
Outcome modhost(const std::vector<std::string>& arguments, const std::string& input = "") {
    Outcome run;
#if defined(_WIN32)
    (void)arguments;
    (void)input;
#else
    // Files of this process alone: test cases run in parallel, each in its own process.
    const std::string stem = ::testing::TempDir() + "modhost_" + std::to_string(getpid()) + "_";
    const std::string in = stem + "in", out = stem + "out", err = stem + "err";
    std::ofstream(in, std::ios::binary) << input;
    std::string command = quoted(HostModule::executable_dir() + "modhost");
    for (const std::string& a : arguments) command.append(" ").append(quoted(a));
    command.append(" <").append(quoted(in)).append(" >").append(quoted(out)).append(" 2>").append(quoted(err));
    const int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = read_file(out);
    run.err = read_file(err);
    for (const std::string& file : {in, out, err}) std::remove(file.c_str());
#endif
    return run;
}

class ModhostTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(_WIN32) || defined(KIT_CROSS_BUILD)
        GTEST_SKIP() << "starting modhost needs this machine to run its executables directly";
#endif
    }
};

TEST_F(ModhostTest, PairbitsHandleRoundTripsThroughAVariable) {
    const Outcome run = modhost({"pairbits"}, "h = InitializeClass()\nSetValues(h, 3, 4)\nMultiply(h)\nSum(h)\nDeleteClass(h)\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("\nSetValues(h, 3, 4) = 0 [0x0000000000000000]\nMultiply(h) = 12 [0x4028000000000000]\n"
                           "Sum(h) = 7 [0x401c000000000000]\n"),
              std::string::npos)
        << run.out;
}

TEST_F(ModhostTest, EveryModuleFromTheCommandLine) {
    struct Case { std::vector<std::string> arguments; std::string expected; };
    const Case cases[] = {
        {{"pairslots", "InitializeClass()", "InitializeClass()", "DeleteClass(0.9)", "InitializeClass()",
          "DeleteClass(0)", "DeleteClass(1)"},
         "InitializeClass() = 0 [0x0000000000000000]\nInitializeClass() = 1 [0x3ff0000000000000]\n"
         "DeleteClass(0.9) = 0 [0x0000000000000000]\nInitializeClass() = 0 [0x0000000000000000]\n"},
        {{"pairaddr", "h = InitializeClass()", "SetValues(h, 1.5, -2)", "Sum(h)", "DeleteClass(h)"},
         "SetValues(h, 1.5, -2) = 0 [0x0000000000000000]\nSum(h) = -0.5 [0xbfe0000000000000]\n"},
        {{"numtext", "SampleFunctionNumbers(0, -5)", "SampleFunctionNumbers(0x1p-1074, 1)"},
         "SampleFunctionNumbers(0, -5) = -0 [0x8000000000000000]\n"
         "SampleFunctionNumbers(0x1p-1074, 1) = 5e-324 [0x0000000000000001]\n"},
        {{"numtext", "t = SampleFunctionCharArrays(\"caf\\xc3\\xa9\\t\", \"\\\"q\\\"\")", "SampleFunctionCharArrays(t, t)"},
         "t = SampleFunctionCharArrays(\"caf\\xc3\\xa9\\t\", \"\\\"q\\\"\") = \"caf\\xc3\\xa9\\t\\\"q\\\"\" (9 bytes)\n"
         "SampleFunctionCharArrays(t, t) = \"caf\\xc3\\xa9\\t\\\"q\\\"caf\\xc3\\xa9\\t\\\"q\\\"\" (18 bytes)\n"},
        {{"--sig", "Concat:ss>s", "--sig", "Mix:dsds>d", "modhost_probe", "Concat(\"ab\", \"c\")", "Mix(1, \"xy\", 3, \"\")"},
         "Concat(\"ab\", \"c\") = \"abc\" (3 bytes)\nMix(1, \"xy\", 3, \"\") = 321 [0x4074100000000000]\n"},
    };
    for (const Case& c : cases) {
        const Outcome run = modhost(c.arguments);
        EXPECT_EQ(run.status, 0) << c.arguments[0] << ": " << run.err;
        EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
    }
}

TEST_F(ModhostTest, BadLinesGetOneMessageAndTheRestStillRuns) {
    struct Case { std::string line; std::string message; };
    const Case cases[] = {
        {"Multiply(", "modhost: line 2, column 10: expected an argument\n"},
        {"Multiply(nope)", "modhost: line 2, column 10: unknown variable nope\n"},
        {"Multiply(1, 2)", "modhost: line 2, column 13: Multiply takes 1 argument(s), not 2\n"},
        {"SetValues(1)", "modhost: line 2, column 12: SetValues takes 3 argument(s), not 1\n"},
        {"Multiply(\"text\")", "modhost: line 2, column 10: argument 1 of Multiply must be a number\n"},
        {"Frobnicate(1)", "modhost: line 2, column 1: unknown export Frobnicate (declare it with --sig Frobnicate:ARGS>R)\n"},
    };
    for (const Case& c : cases) {
        const Outcome run = modhost({"pairslots"}, "InitializeClass()\n" + c.line + "\nDeleteClass(0)\n");
        EXPECT_EQ(run.status, 2) << c.line;
        EXPECT_EQ(run.err, c.message);
        EXPECT_EQ(run.out, "InitializeClass() = 0 [0x0000000000000000]\nDeleteClass(0) = 0 [0x0000000000000000]\n")
            << c.line;
    }
    // On the command line, a line is an argument.
    const Outcome run = modhost({"pairslots", "Sum(0)", "Sum(0"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "modhost: line 2, column 6: expected ',' or ')'\n");
}

TEST_F(ModhostTest, LoadFailuresNameTheFileOrExport) {
    Outcome run = modhost({"no_such_module", "Sum(0)"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("modhost: cannot load "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("no_such_module"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");

    run = modhost({"--sig", "Concat:ss>s", "numtext", "Concat(\"a\", \"b\")", "SampleFunctionNumbers(2, 3)"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("has no export Concat: "), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");

    run = modhost({"--sig", "Bad:q>d", "numtext"});
    EXPECT_EQ(run.status, 2);
}

TEST_F(ModhostTest, SurveyShowsWhichHandlesSurvive) {
    const Outcome run = modhost({"--survey"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto row = [&](const std::string& name) {
        const auto at = run.out.find(name);
        return at == std::string::npos ? std::string() : run.out.substr(at, run.out.find('\n', at) - at);
    };
    const std::string single = row("narrowed to single precision");
    const std::string flushed = row("subnormals flushed to zero");
    const std::string digits17 = row("decimal text, 17 digits");
    if (sizeof(void*) == 8) {
        EXPECT_EQ(single.substr(34), " survives   breaks     breaks    ") << run.out;
        EXPECT_EQ(flushed.substr(34), " survives   survives   breaks    ") << run.out;
    }
    EXPECT_EQ(digits17.substr(34), " survives   survives   survives  ") << run.out;
}

TEST_F(ModhostTest, DemoWalksEveryModule) {
    const Outcome run = modhost({"--demo"});
    EXPECT_EQ(run.status, 0) << run.err;
    for (const char* heading : {"# pairslots", "# pairaddr", "# pairbits", "# numtext"}) {
        EXPECT_NE(run.out.find(heading), std::string::npos) << heading;
    }
    EXPECT_NE(run.out.find("Multiply(h) = 12 [0x4028000000000000]"), std::string::npos);
}

}  // namespace
