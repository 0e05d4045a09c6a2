// modhost as a user runs it: a separate process, given calls on its command line or standard
// input, judged by what it prints and its exit status.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit_test.h"

#if !defined(_WIN32)
#include <fcntl.h>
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

#if !defined(_WIN32)
// modhost as a shell command: through the emulator on a cross build.
std::string modhost_command() {
#if defined(KIT_EMULATOR)
    return KIT_EMULATOR " " + quoted(HostModule::executable_dir() + "modhost");
#else
    return quoted(HostModule::executable_dir() + "modhost");
#endif
}
#endif

// Runs modhost with `arguments`, standard input from the file `in` and standard output to `out`
// (both paths); reads back what went to `out` if it is a plain file.
Outcome modhost_at(const std::vector<std::string>& arguments, const std::string& in, const std::string& out) {
    Outcome run;
#if defined(_WIN32)
    (void)arguments;
    (void)in;
    (void)out;
#else
    // Files of this process alone: test cases run in parallel, each in its own process.
    const std::string err = ::testing::TempDir() + "modhost_" + std::to_string(getpid()) + "_err";
    std::string command = modhost_command();
    for (const std::string& a : arguments) command.append(" ").append(quoted(a));
    command.append(" <").append(quoted(in)).append(" >").append(quoted(out)).append(" 2>").append(quoted(err));
    const int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (out.rfind("/dev/", 0) != 0) run.out = read_file(out);
    run.err = read_file(err);
    std::remove(err.c_str());
#endif
    return run;
}

// Runs modhost with `arguments`, feeding `input` on standard input.
Outcome modhost(const std::vector<std::string>& arguments, const std::string& input = "") {
#if defined(_WIN32)
    (void)input;
    return modhost_at(arguments, "", "");
#else
    const std::string stem = ::testing::TempDir() + "modhost_" + std::to_string(getpid()) + "_";
    const std::string in = stem + "in", out = stem + "out";
    std::ofstream(in, std::ios::binary) << input;
    Outcome run = modhost_at(arguments, in, out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return run;
#endif
}

class ModhostTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(_WIN32)
        GTEST_SKIP() << "a Windows test program starts modhost through cmd.exe, which Wine does not run here";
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

TEST_F(ModhostTest, NumberWordsCannotBeAssigned) {
    for (const std::string word : {"nan", "NaN", "inf", "INF", "infinity", "Infinity"}) {
        const Outcome run = modhost({"pairslots", "InitializeClass()", word + " = InitializeClass()", "DeleteClass(0)"});
        EXPECT_EQ(run.status, 2) << word;
        EXPECT_EQ(run.err, "modhost: line 2, column 1: cannot assign to " + word + "\n");
        EXPECT_EQ(run.out, "InitializeClass() = 0 [0x0000000000000000]\nDeleteClass(0) = 0 [0x0000000000000000]\n")
            << "no pair made for " << word;
    }
}

TEST_F(ModhostTest, SignaturesMustNotContradictTheKit) {
    struct Case { std::string sig; int status; std::string message; };
    const Case cases[] = {
        {"SampleFunctionCharArrays:dd>s", 2,
         "modhost: --sig SampleFunctionCharArrays:dd>s contradicts the kit's export SampleFunctionCharArrays:ss>s\n"},
        {"Sum:d>s", 2, "modhost: --sig Sum:d>s contradicts the kit's export Sum:d>d\n"},
        {"1X:d>d", 2, "modhost: --sig: 1X is not a name that a call can use\n"},
        {"a=b:d>d", 2, "modhost: --sig: a=b is not a name that a call can use\n"},
        {"SampleFunctionNumbers:dd>d", 0, ""},  // the same as the kit's: harmless
    };
    for (const Case& c : cases) {
        const Outcome run = modhost({"--sig", c.sig, "numtext", "SampleFunctionNumbers(2, 3)"});
        EXPECT_EQ(run.status, c.status) << c.sig;
        EXPECT_EQ(run.err, c.message) << c.sig;
        EXPECT_EQ(run.out, c.status == 0 ? "SampleFunctionNumbers(2, 3) = 6 [0x4018000000000000]\n" : "") << c.sig;
    }
}

TEST_F(ModhostTest, NullTextIsKeptAndPassedAsNull) {
    const Outcome run = modhost({"--sig", "Nothing:>s", "--sig", "IsNull:s>d", "modhost_probe", "x = Nothing()",
                                 "IsNull(x)", "IsNull(\"\")"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "x = Nothing() = null\nIsNull(x) = 1 [0x3ff0000000000000]\nIsNull(\"\") = 0 [0x0000000000000000]\n");
}

// Texts in the echo of a call are quoted as results are: no control byte reaches the terminal, and
// the echo reads back as the same call.
TEST_F(ModhostTest, EchoOfACallIsQuoted) {
    const Outcome run = modhost({"numtext"}, "SampleFunctionCharArrays(\"\x1b]0;T\x07\", \"\\x41\tz\")\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "SampleFunctionCharArrays(\"\\x1b]0;T\\x07\", \"A\\tz\") = \"\\x1b]0;T\\x07A\\tz\" (9 bytes)\n");
    const std::string echo = run.out.substr(0, run.out.find(" = "));
    const Outcome again = modhost({"numtext", echo});
    EXPECT_EQ(again.out, run.out);
}

#if !defined(_WIN32)
TEST_F(ModhostTest, InputAndOutputErrorsFail) {
    const std::string calls = ::testing::TempDir() + "modhost_calls_" + std::to_string(getpid());
    std::ofstream(calls) << "SampleFunctionNumbers(1, 2)\n";
    struct Case { const char* what; std::vector<std::string> arguments; std::string in, out, message; };
    const Case cases[] = {
        {"calls to a full disk", {"numtext", "SampleFunctionNumbers(1, 2)"}, calls, "/dev/full",
         "modhost: cannot write standard output: No space left on device\n"},
        {"standard input to a full disk", {"numtext"}, calls, "/dev/full",
         "modhost: cannot write standard output: No space left on device\n"},
        {"--demo to a full disk", {"--demo"}, calls, "/dev/full",
         "modhost: cannot write standard output: No space left on device\n"},
        {"a folder on standard input", {"numtext"}, ::testing::TempDir(), "/dev/null",
         "modhost: cannot read standard input: Is a directory\n"},
    };
    for (const Case& c : cases) {
        const Outcome run = modhost_at(c.arguments, c.in, c.out);
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.err, c.message) << c.what;
    }
    std::remove(calls.c_str());
}

// At a terminal modhost prompts, and ends on a fresh line after the last prompt.
TEST_F(ModhostTest, TerminalSessionEndsOnAFreshLine) {
    const int controller = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(controller, 0);
    ASSERT_EQ(grantpt(controller), 0);
    ASSERT_EQ(unlockpt(controller), 0);
    const std::string terminal = ptsname(controller);
    const std::string command = modhost_command() + " numtext";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setsid();
        const int t = open(terminal.c_str(), O_RDWR);
        if (t < 0) _exit(127);
        dup2(t, 0);
        dup2(t, 1);
        dup2(t, 2);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string typed = "SampleFunctionNumbers(2, 3)\n\x04";  // a call, then end of input
    ASSERT_EQ(write(controller, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::string screen;
    char buffer[256];
    for (ssize_t n; (n = read(controller, buffer, sizeof buffer)) > 0;) screen.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(child, &status, 0);
    close(controller);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    EXPECT_NE(screen.find("SampleFunctionNumbers(2, 3) = 6 [0x4018000000000000]\r\nmodhost> "), std::string::npos) << screen;
    EXPECT_TRUE(screen.ends_with("modhost> \r\n")) << screen;
}
#endif

// What holds for any heap layout: real addresses vary with the platform and the emulator (under
// qemu the heap sits low, and a pairaddr handle may fit in single precision).
TEST_F(ModhostTest, SurveyShowsWhichHandlesSurvive) {
    const Outcome run = modhost({"--survey"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The verdict in `conversion`'s row for the module in column 0 .. 3 (pairslots, pairaddr,
    // pairbits, pairgen).
    auto verdict = [&](const std::string& conversion, int column) {
        const auto at = run.out.find(conversion);
        if (at == std::string::npos) return std::string();
        const std::string cell = run.out.substr(at + 35 + 11 * static_cast<std::size_t>(column), 10);
        return cell.substr(0, cell.find(' '));
    };
    enum { pairslots, pairaddr, pairbits, pairgen };
    const std::string single = "narrowed to single precision", flushed = "subnormals flushed to zero",
                      digits14 = "decimal text, 14 digits", digits17 = "decimal text, 17 digits",
                      nan = "NaN replaced by the default NaN";
    for (const std::string& conversion : {single, flushed, digits14, digits17, nan}) {
        EXPECT_EQ(verdict(conversion, pairslots), "survives") << run.out;
    }
    for (int module : {pairaddr, pairbits, pairgen}) EXPECT_EQ(verdict(digits17, module), "survives") << run.out;
    EXPECT_EQ(verdict(flushed, pairaddr), "survives") << run.out;
    EXPECT_EQ(verdict(single, pairbits), "breaks") << run.out;
    if (sizeof(void*) == 8) {
        EXPECT_NE(verdict(single, pairaddr), "survives") << run.out;  // user-space addresses pass 2^24
        EXPECT_EQ(verdict(flushed, pairbits), "breaks") << run.out;    // its handles are subnormals
    }
    // pairgen survives everything but single precision, 14-digit text included.
    EXPECT_NE(verdict(single, pairgen), "survives") << run.out;
    for (const std::string& conversion : {flushed, digits14, digits17, nan}) {
        EXPECT_EQ(verdict(conversion, pairgen), "survives") << run.out;
    }
}

TEST_F(ModhostTest, DemoWalksEveryModule) {
    const Outcome run = modhost({"--demo"});
    EXPECT_EQ(run.status, 0) << run.err;
    for (const char* heading : {"# pairslots", "# pairaddr", "# pairbits", "# pairgen", "# numtext"}) {
        EXPECT_NE(run.out.find(heading), std::string::npos) << heading;
    }
    EXPECT_NE(run.out.find("Multiply(h) = 12 [0x4028000000000000]"), std::string::npos);
    // pairgen: a stale handle is refused, and the new pair, in the same slot, has another handle
    // (the generations start where that load drew them).
    const std::size_t pairgen_walk = run.out.find("# pairgen");
    ASSERT_NE(pairgen_walk, std::string::npos);
    double h = 0.0, g = 0.0;
    const std::size_t at_h = run.out.find("h = InitializeClass() = ", pairgen_walk);
    const std::size_t at_g = run.out.find("g = InitializeClass() = ", pairgen_walk);
    ASSERT_TRUE(at_h != std::string::npos && at_g != std::string::npos) << run.out;
    h = std::strtod(run.out.c_str() + at_h + 24, nullptr);
    g = std::strtod(run.out.c_str() + at_g + 24, nullptr);
    EXPECT_NE(h, g);
    EXPECT_EQ(std::fmod(h, 0x1p24), std::fmod(g, 0x1p24)) << run.out;
    EXPECT_NE(run.out.find("SetValues(h, 5, 6) = 0 [0x0000000000000000]\nSum(h) = 0 [0x0000000000000000]\n"
                           "Sum(g) = 0 [0x0000000000000000]\n",
                           at_g),
              std::string::npos)
        << run.out;
}

}  // namespace
