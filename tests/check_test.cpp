// modhost --check as a module writer runs it: a separate process, judged by its lines and its
// exit status. The fixtures are small modules with one fault each (check_fixture.cpp).
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "check_run.h"

namespace {

TEST_F(CheckTest, EachFixtureFailsTheCheckOfItsFault) {
    struct Case {
        const char* fixture;
        const char* check;
        const char* option = "--timeout";  // and its value
        const char* value = "5";
    };
    const Case cases[] = {
        {"fixture_nan_handle", "numbers"},   {"fixture_hang", "numbers"},     {"fixture_null_text", "texts"},
        {"fixture_freed_text", "texts"},     {"fixture_exception", "texts"},  {"fixture_cpp_export", "exports"},
        {"fixture_stale_handle", "pairs"},   {"fixture_leak", "memory"},   {"fixture_stderr", "numbers"},
        // Its registry takes no care of threads: called from 8 at once, it breaks.
        {"fixture_none", "threads", "--threads", "--strict"},
#if defined(__linux__)
        {"fixture_thread_local", "unload"},
#if defined(__GNUC__) && !defined(__clang__)
        {"fixture_gnu_unique", "unload"},
#endif
#endif
    };
    for (const Case& c : cases) {
        const ChildRun run = modhost({"--check", c.option, c.value, HostModule::beside_executable(c.fixture)});
        EXPECT_TRUE(run.exited(1)) << c.fixture << ": " << run.describe(0) << "\n" << run.out << run.err;
        EXPECT_TRUE(has_line(run.out, "ok load")) << c.fixture << "\n" << run.out;
        EXPECT_TRUE(has_line(run.out, std::string("FAILED ") + c.check + ": ")) << c.fixture << "\n" << run.out;
        EXPECT_EQ(run.err, "") << c.fixture;
    }
    // The same module without a fault passes every check.
    const ChildRun run = modhost({"--check", "--strict", HostModule::beside_executable("fixture_none")});
    EXPECT_TRUE(run.exited(0)) << run.out << run.err;
    EXPECT_NE(run.out.find(" passed, 0 failed, 0 warnings"), std::string::npos) << run.out;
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

// The smallest 32-bit DLL file with an export directory: `names` exported by name, and
// `functions` addresses in all (more than the names: the rest by ordinal only).
std::string dll32(const std::vector<std::string>& names, std::uint32_t functions) {
    std::string file(0x400, '\0');
    auto put = [&](std::size_t at, std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) file[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    };
    constexpr std::uint32_t kSection = 0x1000, kRaw = 0x200;  // the one section: its address, its place
    file[0] = 'M', file[1] = 'Z';
    put(0x3c, 0x40, 4);
    put(0x40, 0x4550, 4);               // "PE\0\0"
    put(0x44, 0x14c, 2);                // i386
    put(0x46, 1, 2);                    // one section
    put(0x54, 0xe0, 2);                 // size of the optional header
    put(0x58, 0x10b, 2);                // PE32
    put(0x58 + 96, kSection, 4);        // the export directory, at the section's start
    put(0x58 + 100, 0x100, 4);
    const std::size_t section = 0x58 + 0xe0;
    put(section + 8, 0x200, 4);         // virtual size
    put(section + 12, kSection, 4);
    put(section + 16, 0x200, 4);        // size in the file
    put(section + 20, kRaw, 4);
    const std::uint32_t addresses = 0x40, name_table = 0x60, ordinals = 0x80, strings = 0xa0;
    put(kRaw + 20, functions, 4);
    put(kRaw + 24, static_cast<std::uint32_t>(names.size()), 4);
    put(kRaw + 28, kSection + addresses, 4);
    put(kRaw + 32, kSection + name_table, 4);
    put(kRaw + 36, kSection + ordinals, 4);
    for (std::uint32_t f = 0; f < functions; ++f) put(kRaw + addresses + 4 * f, 0x2000 + 16 * f, 4);
    std::uint32_t text = strings;
    for (std::size_t n = 0; n < names.size(); ++n) {
        put(kRaw + name_table + 4 * n, kSection + text, 4);
        put(kRaw + ordinals + 2 * n, static_cast<std::uint32_t>(n), 2);
        file.replace(kRaw + text, names[n].size(), names[n]);
        text += static_cast<std::uint32_t>(names[n].size()) + 1;
    }
    return file;
}

// Read from the file, with no loader: a 32-bit DLL cannot be loaded here, but its table is read.
TEST_F(CheckTest, ExportsOfA32BitDllAreReadFromTheFile) {
    struct Case {
        std::vector<std::string> names;
        std::uint32_t functions;
        unsigned long status;
        std::string finding;
    };
    const Case cases[] = {
        {{"Multiply", "_Sum@8"}, 2, 1, "FAILED exports: exports the decorated name _Sum@8: Sum with the __stdcall convention and 8 bytes of arguments"},
        {{"Multiply", "@Sum@8"}, 2, 1, "FAILED exports: exports the decorated name @Sum@8: Sum with the __fastcall convention"},
        {{"SampleFunctionNumbers", "SampleFunctionCharArrays"}, 3, 1, "FAILED exports: 1 export(s) without a name, by ordinal only"},
        {{"Helper"}, 1, 1, "FAILED exports: exports Helper, which is neither a kit export nor described with --sig Helper:ARGS>R"},
        {{"SampleFunctionNumbers", "SampleFunctionCharArrays"}, 2, 0, "ok exports: 2 export(s)"},
        {{"Multiply", "Sum"}, 2, 1, "FAILED exports: InitializeClass is missing"},
    };
    const std::string path = ::testing::TempDir() + "check_dll32_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".dll";
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary) << dll32(c.names, c.functions);
        const ChildRun run = modhost({"--check", "--only", "exports", path});
        EXPECT_TRUE(run.exited(c.status)) << c.finding << "\n" << run.out << run.err;
        EXPECT_TRUE(has_line(run.out, c.finding)) << run.out;
    }
    std::remove(path.c_str());
}

TEST_F(CheckTest, KitModulesPass) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> warnings;  // the checks that warn, by design
    };
    const Case cases[] = {
        {{"numtext"}, {}},
        {{"pairgen", "--strict", "--threads"}, {}},  // safe from many threads at once
        {{"pairslots"}, {"numbers", "pairs", "memory"}},  // ids come back; live pairs stay at unload
        {{"--trusted-handles", "pairaddr"}, {"pairs", "memory"}},
        {{"--trusted-handles", "pairbits"}, {"pairs", "memory"}},
        // Calls on different pairs may overlap in these two.
        {{"--trusted-handles", "--threads", "pairaddr"}, {"pairs", "memory"}},
        {{"--trusted-handles", "--threads", "pairbits"}, {"pairs", "memory"}},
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
        {{"--check", "--help"}, 0, "  numbers "},
        {{"--check"}, 2, ""},
        {{"--check", "--only", "nosuch", "numtext"}, 2, ""},
        {{"--check", "--timeout", "0", "numtext"}, 2, ""},
        {{"--check", "--sig", "Sum:d>s", "numtext"}, 2, ""},
        {{"--check", "numtext", "pairgen"}, 2, ""},
        {{"--check", "no_such_module"}, 1, "FAILED load: cannot load "},
        {{"--check", "--only", "numbers", "numtext"}, 0, "ok numbers"},  // in this process
        {{"--check", "--only-failed", "pairgen"}, 0, "check: "},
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
