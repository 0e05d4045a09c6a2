// modhost as a user runs it: a separate process, given calls on its command line or standard
// input, judged by what it prints and its exit status.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "kit_test.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

#if defined(_WIN32)
constexpr const char* kExecutableSuffix = ".exe";
unsigned long process_id() { return GetCurrentProcessId(); }
#else
constexpr const char* kExecutableSuffix = "";
long process_id() { return static_cast<long>(getpid()); }
#endif

// A path given in UTF-8, whatever the platform's own encoding of paths.
std::filesystem::path path_of(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string read_file(const std::string& path) {
    std::ifstream in(path_of(path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file name of this process alone: test cases run in parallel, each in its own process.
std::string scratch(const std::string& what) {
    return ::testing::TempDir() + "modhost_" + std::to_string(process_id()) + "_" + what;
}

std::string modhost_path() { return HostModule::executable_dir() + "modhost" + kExecutableSuffix; }

#if defined(_WIN32)
std::wstring quoted(const std::wstring& word) { return quoted_argument(word); }

// A file for the child's standard input or output, inherited by it.
HANDLE inherited_file(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(wide_from_utf8(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
#else
std::string quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A program as a shell command: through the emulator on a cross build.
std::string shell_command(const std::string& program) {
#if defined(KIT_EMULATOR)
    return KIT_EMULATOR " " + quoted(program);
#else
    return quoted(program);
#endif
}
#endif

// Runs `program` (modhost, or a copy of it) with `arguments`, standard input from the file `in`
// and standard output to `out` (both paths, UTF-8); reads back what went to `out` if it is a plain
// file. On Windows the program is started directly, with a wide command line, so the test runs
// under Wine too.
Outcome run_at(const std::string& program, const std::vector<std::string>& arguments, const std::string& in,
               const std::string& out) {
    Outcome run;
    const std::string err = scratch("err");
#if defined(_WIN32)
    std::wstring command = quoted(wide_from_utf8(program));
    for (const std::string& a : arguments) command.append(L" ").append(quoted(wide_from_utf8(a)));
    HANDLE files[3] = {inherited_file(in, false), inherited_file(out, true), inherited_file(err, true)};
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = files[0];
    startup.hStdOutput = files[1];
    startup.hStdError = files[2];
    PROCESS_INFORMATION process{};
    if (start_process(command, 0, startup, process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code)) run.status = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        run.err = "CreateProcessW failed: error " + std::to_string(GetLastError()) + "\n";
    }
    for (HANDLE file : files) {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
#else
    std::string command = shell_command(program);
    for (const std::string& a : arguments) command.append(" ").append(quoted(a));
    command.append(" <").append(quoted(in)).append(" >").append(quoted(out)).append(" 2>").append(quoted(err));
    const int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
    if (out.rfind("/dev/", 0) != 0) run.out = read_file(out);
    run.err += read_file(err);
    std::remove(err.c_str());
    return run;
}

// Runs `program` with `arguments`, feeding `input` on standard input.
Outcome run_program(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& input = "") {
    const std::string in = scratch("in"), out = scratch("out");
    std::ofstream(in, std::ios::binary) << input;
    Outcome run = run_at(program, arguments, in, out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return run;
}

Outcome modhost(const std::vector<std::string>& arguments, const std::string& input = "") {
    return run_program(modhost_path(), arguments, input);
}

using ModhostTest = ::testing::Test;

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

TEST_F(ModhostTest, LoadFailuresNameTheFile) {
    Outcome run = modhost({"no_such_module", "Sum(0)"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("modhost: cannot load "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("no_such_module"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");


    run = modhost({"--sig", "Bad:q>d", "numtext"});
    EXPECT_EQ(run.status, 2);
}

// A bare module name that is in none of its places: every place tried, in order, and the file of
// that name in the current folder, which a bare name never reaches.
TEST_F(ModhostTest, BareNameNotFoundSaysWhereItLooked) {
    const std::string module = "modhost_" + std::to_string(process_id()) + "_here";
    const std::string file = HostModule::file_name(module);
    const std::string dir = HostModule::executable_dir();
#if defined(_WIN32)
    const std::string installed = dir + "..\\lib\\dblkit\\" + file;
#else
    const std::string installed = dir + "../lib/dblkit/" + file;
#endif
    const std::string message = "modhost: cannot load " + module + ": no " + file + " beside modhost (" + dir + file +
                                "), nor in ../lib/dblkit/ (" + installed + ")";
    Outcome run = modhost({module, "Sum(0)"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message + "\n");
    EXPECT_EQ(run.out, "");

    std::ofstream(path_of(file)) << "not a module";  // in the current folder, which modhost shares
    run = modhost({module, "Sum(0)"});
    std::remove(file.c_str());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message + "; for the one in the current folder, say ./" + file + "\n");
}

// Standard input and output are bytes on every platform: a 0x1A byte is a bad line, not the end
// of the input (as in Windows' text mode), CRLF line ends are read as line ends, and results end
// in "\n" alone.
TEST_F(ModhostTest, InputIsReadAsBytes) {
    struct Case { std::string input; int status; std::string out, err; };
    const Case cases[] = {
        {"SampleFunctionNumbers(1, 2)\n\x1a\nSampleFunctionNumbers(3, 4)\n", 2,
         "SampleFunctionNumbers(1, 2) = 2 [0x4000000000000000]\nSampleFunctionNumbers(3, 4) = 12 [0x4028000000000000]\n",
         "modhost: line 2, column 1: expected a call such as Name(...) or var = Name(...), not \\x1a\n"},
        {"SampleFunctionNumbers(1, 2)\r\x1a\nSampleFunctionNumbers(3, 4)\n", 2,
         "SampleFunctionNumbers(3, 4) = 12 [0x4028000000000000]\n",
         "modhost: line 1, column 29: unexpected \\x1a after the call\n"},
        {"SampleFunctionNumbers(1, 2)\r\n\r\nSampleFunctionNumbers(3, 4)\r\n", 0,
         "SampleFunctionNumbers(1, 2) = 2 [0x4000000000000000]\nSampleFunctionNumbers(3, 4) = 12 [0x4028000000000000]\n", ""},
    };
    for (const Case& c : cases) {
        const Outcome run = modhost({"numtext"}, c.input);
        EXPECT_EQ(run.status, c.status) << c.input;
        EXPECT_EQ(run.out, c.out) << c.input;
        EXPECT_EQ(run.err, c.err) << c.input;
    }
}

// Folders named outside any ANSI code page (Windows: outside the one in use), a Latin one and a
// CJK one: a module given by its path, modhost itself installed in such a folder (finding its
// modules in ../lib/dblkit/ from its own, and for --demo), and such a path printed in UTF-8.
TEST_F(ModhostTest, FoldersWithNonAsciiNames) {
    namespace fs = std::filesystem;
    const fs::path root = path_of(scratch("folders"));
    std::error_code ignored;
    fs::remove_all(root, ignored);  // left by an earlier run that stopped midway
    const fs::path bin = path_of(HostModule::executable_dir());
    const std::string numbers = "SampleFunctionNumbers(2, 3)", six = numbers + " = 6 [0x4018000000000000]\n";
    for (const std::u8string name : {u8"\u0141\u00f3d\u017a", u8"\u65e5\u672c"}) {  // Łódź, 日本
        const fs::path folder = root / name;
        const fs::path modules = (folder / "bin" / HostModule::installed_dir_from_executable()).lexically_normal();
        fs::create_directories(folder / "bin");
        fs::create_directories(modules);
        fs::copy_file(bin / HostModule::file_name("numtext"), folder / HostModule::file_name("numtext"));
        fs::copy_file(path_of(modhost_path()), folder / "bin" / path_of(modhost_path()).filename());
        for (const char* module : {"numtext", "pairslots", "pairaddr", "pairbits", "pairgen"}) {
            fs::copy_file(bin / HostModule::file_name(module), modules / HostModule::file_name(module));
        }
        const std::string shown = utf8_of(folder);

        Outcome run = modhost({utf8_of(folder / HostModule::file_name("numtext")), numbers});
        EXPECT_EQ(run.status, 0) << shown << ": " << run.err;
        EXPECT_EQ(run.out, six) << shown;

        const std::string installed = utf8_of(folder / "bin" / path_of(modhost_path()).filename());
        run = run_program(installed, {"numtext", numbers});
        EXPECT_EQ(run.status, 0) << shown << ": " << run.err;
        EXPECT_EQ(run.out, six) << shown;
        run = run_program(installed, {"--demo"});
        EXPECT_EQ(run.status, 0) << shown << ": " << run.err;
        EXPECT_NE(run.out.find("# numtext\nSampleFunctionNumbers(3, 4) = 12"), std::string::npos) << shown << run.out;

        run = modhost({utf8_of(folder / "missing" / HostModule::file_name("numtext")), numbers});
        EXPECT_EQ(run.status, 1) << shown;
        EXPECT_NE(run.err.find("modhost: cannot load " + shown), std::string::npos) << shown << ": " << run.err;
    }
    fs::remove_all(root, ignored);
}

// A UTF-8 byte-order mark at the start of the input (files saved by some Windows editors) is not
// part of the first line, and columns count from after it; anywhere else it is a bad line.
TEST_F(ModhostTest, ByteOrderMarkAtTheStartIsSkipped) {
    const std::string bom = "\xef\xbb\xbf", six = "SampleFunctionNumbers(2, 3) = 6 [0x4018000000000000]\n";
    struct Case { std::string input; int status; std::string out, err; };
    const Case cases[] = {
        {bom + "SampleFunctionNumbers(2, 3)\r\n", 0, six, ""},
        {bom + "\nSampleFunctionNumbers(2, 3)\n", 0, six, ""},
        {bom + "# calls\nSampleFunctionNumbers(2, 3)\n", 0, six, ""},
        {bom + "SampleFunctionNumbers(2, x)\n", 2, "", "modhost: line 1, column 26: unknown variable x\n"},
        {"SampleFunctionNumbers(2, 3)\n" + bom + "SampleFunctionNumbers(2, 3)\n", 2, six,
         "modhost: line 2, column 1: expected a call such as Name(...) or var = Name(...), not \\xef\\xbb\\xbf\n"},
        {bom + bom + "SampleFunctionNumbers(2, 3)\n", 2, "",
         "modhost: line 1, column 1: expected a call such as Name(...) or var = Name(...), not \\xef\\xbb\\xbf\n"},
    };
    for (const Case& c : cases) {
        const Outcome run = modhost({"numtext"}, c.input);
        EXPECT_EQ(run.status, c.status) << c.input;
        EXPECT_EQ(run.out, c.out) << c.input;
        EXPECT_EQ(run.err, c.err) << c.input;
    }
}

// A call to an export that the module lacks is a bad line: the other lines still run, with the
// variables set before it, and the status is 2.
TEST_F(ModhostTest, MissingExportIsALineError) {
    const std::string six = "x = SampleFunctionNumbers(2, 3) = 6 [0x4018000000000000]\n"
                            "SampleFunctionNumbers(x, 1) = 6 [0x4018000000000000]\n";
    Outcome run = modhost({"numtext"}, "x = SampleFunctionNumbers(2, 3)\n  Sum(x)\nSampleFunctionNumbers(x, 1)\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, six);
    // The path once: the loader's reason would only name it and the export again.
    EXPECT_EQ(run.err, "modhost: line 2, column 3: " + HostModule::beside_executable("numtext") + " has no export Sum\n");

    run = modhost({"--sig", "Concat:ss>s", "numtext", "x = SampleFunctionNumbers(2, 3)", "Concat(\"a\", \"b\")",
                   "SampleFunctionNumbers(x, 1)"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, six);
    EXPECT_EQ(run.err, "modhost: line 2, column 1: " + HostModule::beside_executable("numtext") + " has no export Concat\n");
}

// --help and --version answer on standard output with status 0; a wrong option gets the short
// usage on standard error and status 2.
TEST_F(ModhostTest, HelpVersionAndWrongOptions) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--help"}, {"-h"}, {"--sig", "X:d>d", "--help"}}) {
        const Outcome run = modhost(arguments);
        EXPECT_EQ(run.status, 0) << arguments[0];
        EXPECT_EQ(run.err, "") << arguments[0];
        // The call syntax, where MODULE is found, every option, the exit statuses.
        for (const char* part : {"usage: modhost", "var = Name(arg, ...)", "bits:0x", "../lib/dblkit/", "--sig Name:ARGS>R",
                                 "SampleFunctionCharArrays:ss>s", "SetValues:ddd>d", "--survey", "--demo", "--version",
                                 "Exit status", "0x10p0", "an earlier --sig of the same name is refused"}) {
            EXPECT_NE(run.out.find(part), std::string::npos) << arguments[0] << " lacks " << part << ":\n" << run.out;
        }
    }
    Outcome run = modhost({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "modhost (dblkit) " DBLKIT_VERSION "\n");
    EXPECT_EQ(run.err, "");

    struct Case { std::vector<std::string> arguments; std::string message; };
    const Case wrong[] = {
        {{}, ""},
        {{"--bogus", "numtext"}, "modhost: unknown option --bogus\n"},
        {{"-x"}, "modhost: unknown option -x\n"},
        {{"--demo", "numtext"}, "modhost: --demo takes no other argument\n"},
        {{"--version", "x"}, "modhost: --version takes no other argument\n"},
        {{"--help", "x"}, "modhost: --help takes no other argument\n"},
        {{"--sig", "X:d>d", "-h", "numtext"}, "modhost: -h takes no other argument\n"},
        {{"--sig", "X:d>d"}, "modhost: MODULE is missing after the options\n"},
        {{""}, "modhost: the module name is empty\n"},
        {{"--sig", "X:d>d", "", "Sum(1)"}, "modhost: the module name is empty\n"},
    };
    for (const Case& c : wrong) {
        run = modhost(c.arguments);
        EXPECT_EQ(run.status, 2) << testing::PrintToString(c.arguments);
        EXPECT_EQ(run.out, "") << testing::PrintToString(c.arguments);
        EXPECT_EQ(run.err.rfind(c.message + "usage: modhost", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("modhost --help"), std::string::npos) << run.err;
    }
}

// Input that a message names is shown as the echo shows it: no control byte reaches standard
// error, and long input is cut to its start and its size.
TEST_F(ModhostTest, MessagesShowInputSafely) {
    const std::string ellipsis = "\xe2\x80\xa6";
    const std::string digits(1500000, '1');
    struct Case { std::vector<std::string> arguments; std::string input, message; };
    const Case cases[] = {
        {{"numtext"}, "SampleFunctionCharArrays(\"\\\x1b]0;x\x07\",\"\")\n",
         "modhost: line 1, column 27: unknown escape: a backslash before the byte \\x1b\n"},
        {{"numtext"}, "SampleFunctionNumbers(" + digits + ".5.5, 1)\n",
         "modhost: line 1, column 23: not a number, or out of range: " + digits.substr(0, 64) + ellipsis +
             " (1500004 bytes)\n"},
        {{"numtext"}, "SampleFunctionNumbers(x" + digits + ", 1)\n",
         "modhost: line 1, column 23: unknown variable x" + digits.substr(0, 63) + ellipsis + " (1500001 bytes)\n"},
        {{"--sig", "D\x1b]0;x\x07:d>d", "numtext"}, "", "modhost: --sig: 'D\\x1b]0;x\\x07' is not a name that a call can use\n"},
        {{"--sig", "D:d>\x1b", "numtext"}, "",
         "modhost: --sig wants Name:ARGS>R, ARGS up to four of d and s, R d or s (a handle: [kind] as the first "
         "argument, ~[kind] for one the call ends, R [kind] for one it makes), not D:d>\\x1b\n"},
        {{"--\x1b[2J", "numtext"}, "", "modhost: unknown option --\\x1b[2J\n"},
    };
    for (const Case& c : cases) {
        const Outcome run = modhost(c.arguments, c.input);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.substr(0, run.err.find("usage:")), c.message);
    }
    // A module path: its characters stand as they are, control bytes do not (nor in the loader's
    // reason, which names the path again).
    const Outcome run = modhost({"no\x1b]0;x\x07such", "Sum(0)"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("no\\x1b]0;x\\x07such"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find_first_of("\x1b\x07"), std::string::npos) << run.err;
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

// A --sig may not contradict the kit's export of its name, nor another --sig of its name.
TEST_F(ModhostTest, SignaturesMustAgree) {
    struct Case { std::vector<std::string> sigs; int status; std::string message; };
    const Case cases[] = {
        {{"SampleFunctionCharArrays:dd>s"}, 2,
         "modhost: --sig SampleFunctionCharArrays:dd>s contradicts the kit's export SampleFunctionCharArrays:ss>s\n"},
        {{"Sum:d>s"}, 2, "modhost: --sig Sum:d>s contradicts the kit's export Sum:d>d\n"},
        {{"1X:d>d"}, 2, "modhost: --sig: '1X' is not a name that a call can use\n"},
        {{"a=b:d>d"}, 2, "modhost: --sig: 'a=b' is not a name that a call can use\n"},
        {{"X :d>d"}, 2, "modhost: --sig: 'X ' is not a name that a call can use\n"},
        {{"SampleFunctionNumbers:dd>d"}, 0, ""},  // the same as the kit's: harmless
        {{"D:d>d", "D:s>s"}, 2, "modhost: --sig D:s>s contradicts --sig D:d>d\n"},
        {{"D:d>d", "E:d>d", "D:dd>d"}, 2, "modhost: --sig D:dd>d contradicts --sig D:d>d\n"},
        {{"D:d>d", "D:d>s"}, 2, "modhost: --sig D:d>s contradicts --sig D:d>d\n"},
        {{"D:d>d", "D:d>d"}, 0, ""},  // the same twice
        // Handle roles: a kind in brackets, and the same calls as the plain letters.
        {{"New:d>[vec]", "Add:[vec]d>d", "Free:~[vec]>d", "Clone:[vec]>[vec]", "Both:[a_1]>[B2]"}, 0, ""},
        {{"InitializeClass:>[pair]", "DeleteClass:~[pair]>d", "Sum:[pair]>d"}, 0, ""},
        {{"Sum:[pair]s>d"}, 2, "modhost: --sig Sum:[pair]s>d contradicts the kit's export Sum:d>d\n"},
        {{"D:[a]>d", "D:~[a]>d"}, 2, "modhost: --sig D:~[a]>d contradicts --sig D:[a]>d\n"},
        {{"D:[a]>d", "D:d>d"}, 2, "modhost: --sig D:d>d contradicts --sig D:[a]>d\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments;
        for (const std::string& sig : c.sigs) arguments.insert(arguments.end(), {"--sig", sig});
        arguments.insert(arguments.end(), {"numtext", "SampleFunctionNumbers(2, 3)"});
        const Outcome run = modhost(arguments);
        EXPECT_EQ(run.status, c.status) << c.sigs.back();
        EXPECT_EQ(run.err, c.message) << c.sigs.back();
        EXPECT_EQ(run.out, c.status == 0 ? "SampleFunctionNumbers(2, 3) = 6 [0x4018000000000000]\n" : "") << c.sigs.back();
    }
}

// A null text result is kept as null; null, written as such, is passed as a null pointer, and to
// a number is refused.
TEST_F(ModhostTest, NullTextIsKeptAndPassedAsNull) {
    const Outcome run = modhost({"--sig", "Nothing:>s", "--sig", "IsNull:s>d", "modhost_probe", "x = Nothing()",
                                 "IsNull(x)", "IsNull(\"\")", "IsNull(null)", "SampleFunctionNumbers(null, 1)"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "x = Nothing() = null\nIsNull(x) = 1 [0x3ff0000000000000]\nIsNull(\"\") = 0 [0x0000000000000000]\n"
                       "IsNull(null) = 1 [0x3ff0000000000000]\n");
    EXPECT_EQ(run.err, "modhost: line 5, column 23: argument 1 of SampleFunctionNumbers must be a number\n");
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
Outcome modhost_at(const std::vector<std::string>& arguments, const std::string& in, const std::string& out) {
    return run_at(modhost_path(), arguments, in, out);
}

TEST_F(ModhostTest, InputAndOutputErrorsFail) {
    const std::string calls = scratch("calls");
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

// Runs modhost on numtext with a terminal (a pty) for its standard input and the shell
// redirections `redirect` (say " >file") for the rest, types `typed`; returns the exit status and
// what the terminal showed.
std::pair<int, std::string> at_terminal(const std::string& typed, const std::string& redirect) {
    const int controller = posix_openpt(O_RDWR | O_NOCTTY);
    if (controller < 0 || grantpt(controller) != 0 || unlockpt(controller) != 0) return {-1, "no pty"};
    const std::string terminal = ptsname(controller);
    const std::string command = shell_command(modhost_path()) + " numtext" + redirect;
    const pid_t child = fork();
    if (child < 0) return {-1, "no fork"};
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
    std::string screen;
    if (write(controller, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size())) {
        char buffer[256];
        for (ssize_t n; (n = read(controller, buffer, sizeof buffer)) > 0;) screen.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(controller);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, screen};
}

// At a terminal modhost prompts on standard error, so the prompt never lands among the results
// in a file, and ends on a fresh line after the last prompt. Without a terminal to see it (standard
// error redirected) there is no prompt at all.
TEST_F(ModhostTest, PromptOnlyWhereAPersonSeesIt) {
    const std::string typed = "SampleFunctionNumbers(2, 3)\n\x04";  // a call, then end of input
    const std::string result = "SampleFunctionNumbers(2, 3) = 6 [0x4018000000000000]\n";
    const std::string file = scratch("terminal");
    struct Case { const char* what; std::string redirect; bool prompt_on_screen; std::string in_file; };
    const Case cases[] = {
        {"all at the terminal", "", true, ""},
        {"results to a file", " >" + quoted(file), true, result},
        {"messages to a file", " 2>" + quoted(file), false, ""},
    };
    for (const Case& c : cases) {
        std::remove(file.c_str());
        const auto [status, screen] = at_terminal(typed, c.redirect);
        EXPECT_EQ(status, 0) << c.what << ": " << screen;
        if (c.prompt_on_screen) {
            EXPECT_NE(screen.find("modhost> "), std::string::npos) << c.what << ": " << screen;
            EXPECT_TRUE(screen.ends_with("modhost> \r\n")) << c.what << ": " << screen;
        } else {
            EXPECT_EQ(screen.find("modhost>"), std::string::npos) << c.what << ": " << screen;
        }
        if (c.redirect.empty()) {
            EXPECT_NE(screen.find("SampleFunctionNumbers(2, 3) = 6 [0x4018000000000000]\r\nmodhost> "), std::string::npos)
                << screen;
        } else {
            EXPECT_EQ(read_file(file), c.in_file) << c.what;
        }
    }
    std::remove(file.c_str());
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
        return cell.substr(0, cell.find_first_of(" \n"));
    };
    EXPECT_EQ(run.out.find(" \n"), std::string::npos) << "a line ends in a space:\n" << run.out;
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
        EXPECT_EQ(verdict(flushed, pairbits), "breaks") << run.out;  // its handles are subnormals
#if !defined(_WIN32)
        // Linux heaps lie past 2^24; a Windows process heap may start below it.
        EXPECT_NE(verdict(single, pairaddr), "survives") << run.out;
#endif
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
