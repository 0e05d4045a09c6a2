// modhost --check as a module writer runs it: a separate process, judged by its lines and its
// exit status. The fixtures are small modules, each with one fault (check_fixture.cpp and the
// faults of the C table) or of a correct design other than the kit's; one table says what each
// must give, and the command each finding prints is run to see that it fails the same way.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "check_run.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace {

// A finding with its digits, spaces and parenthesized details left out, to compare two runs'
// findings.
std::string gist(const std::string& finding) {
    std::string out;
    int depth = 0;
    const std::string text = finding.substr(0, finding.find("; reproduce: "));
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Addresses (0x7fa4abbff260) differ from run to run, digits and all.
        if (text.compare(i, 2, "0x") == 0) {
            i += 2;
            while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
            --i;
            continue;
        }
        if (c == '(') ++depth;
        if (depth == 0 && (c < '0' || c > '9') && c != ' ') out += c;
        if (c == ')' && depth > 0) --depth;
    }
    return out;
}

// Each "NAME(ARGS) gave WRONG, not RIGHT" in a finding on results.
struct GaveCall {
    std::string call, right;
};

std::vector<GaveCall> calls_that_gave(const std::string& finding) {
    const auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    // A value runs up to a space, a comma, a semicolon or a closing parenthesis.
    const auto value_at = [&](std::size_t at) { return finding.substr(at, finding.find_first_of(" ,;)", at) - at); };
    std::vector<GaveCall> found;
    for (std::size_t at = finding.find(") gave "); at != std::string::npos; at = finding.find(") gave ", at + 1)) {
        const std::size_t open = at == 0 ? std::string::npos : finding.find_last_of("()", at - 1);
        if (open == std::string::npos || finding[open] != '(') continue;
        std::size_t name = open;
        while (name > 0 && is_word(finding[name - 1])) --name;
        while (name < open && std::isdigit(static_cast<unsigned char>(finding[name]))) ++name;
        const std::string wrong = value_at(at + 7);
        const std::size_t not_at = at + 7 + wrong.size();
        if (name == open || wrong.empty() || finding.compare(not_at, 6, ", not ") != 0) continue;
        const std::string right = value_at(not_at + 6);
        if (!right.empty()) found.push_back({finding.substr(name, at + 1 - name), right});
    }
    return found;
}

}  // namespace

// Runs the command that `finding` (a FAILED line's text after "FAILED CHECK: ") prints, and
// expects it to fail the same way: the same crash, a hang, output on standard error, the same
// finding from the in-process run, or the same calls giving results other than the right ones.
void expect_reproduced(const std::string& check, const std::string& finding) {
    SCOPED_TRACE(finding);
#if defined(_WIN32)
    // Under Wine a replayed thread-exit crash after the unload neither crashes the same way nor
    // ends within minutes: the finding itself is checked, its replay is not.
    if (check == "leftovers") return;
#endif
    const std::size_t at = finding.find("; reproduce: ");
    ASSERT_NE(at, std::string::npos) << "a finding without a command";
    const std::string line = finding.substr(at + 13);
    ASSERT_EQ(line.find(" (and "), std::string::npos) << "the count of findings is not part of the command";
    Command command = parse_command(line);
    const std::vector<std::string> emulator = emulator_words();
    ASSERT_GT(command.words.size(), emulator.size());
    for (std::size_t i = 0; i < emulator.size(); ++i) EXPECT_EQ(command.words[i], emulator[i]) << "the emulator is named";
    std::vector<std::string> arguments(command.words.begin() + static_cast<std::ptrdiff_t>(emulator.size()),
                                       command.words.end());
    ASSERT_EQ(arguments.front(), "modhost");
    arguments.erase(arguments.begin());
    const bool hang = finding.find("did not return within") != std::string::npos;
    ChildRun again = run_program(modhost_path(), arguments, 300.0, command.environment);
    // Threads that race break in one run and not in another: a few tries.
    for (int attempt = 1; check == "threads" && again.exited(0) && attempt < 4; ++attempt) {
        again = run_program(modhost_path(), arguments, 300.0, command.environment);
    }
    const std::string seen = again.describe(3.0) + "\n" + again.out + again.err;
    const std::size_t crashed = finding.find("crashed: ");  // after the cause, where one is named
    if (crashed != std::string::npos && check == "threads") {
        // Threads that race break in one way or another from run to run.
        EXPECT_TRUE(again.end == ChildRun::End::Crashed || has_line(again.out, "FAILED threads: ")) << seen;
    } else if (crashed != std::string::npos) {
        const std::string how = finding.substr(crashed, finding.find(')', crashed) + 1 - crashed);  // "crashed: signal 11 (...)"
        EXPECT_TRUE(again.describe(0).starts_with(how)) << seen;
        // What the crash wrote, written again (its first line, as the finding quotes it).
        if (const std::size_t said = finding.find("; standard error: \""); said != std::string::npos) {
            const std::size_t from = said + 19;
            const std::string start = finding.substr(from, finding.find_first_of("\\\"", from) - from);
            EXPECT_NE(again.err.find(start), std::string::npos) << start << "\n" << seen;
        }
    } else if (hang) {
        // It hangs as the check's process did, and stops itself after the same limit, saying so.
        const std::string limit = finding.substr(finding.find("did not return within ") + 22);
        EXPECT_NE(line.find(" --timeout " + limit.substr(0, limit.find(' ')) + " "), std::string::npos) << line;
        const std::size_t in = finding.find(") in ");
        const std::string call = in == std::string::npos ? "" : finding.substr(in + 5, finding.find("; reproduce: ") - in - 5);
        EXPECT_TRUE(again.exited(line.find(" --check --only ") == std::string::npos ? 3 : 1)) << seen;
        EXPECT_NE(again.err.find("did not return within " + limit.substr(0, limit.find(' ')) + " s (stopped"), std::string::npos)
            << seen;
        EXPECT_NE(again.err.find(call), std::string::npos) << call << "\n" << seen;
    } else if (const std::size_t exited = finding.find("exited with status "); exited != std::string::npos) {
        EXPECT_TRUE(again.exited(std::stoul(finding.substr(exited + 19)))) << seen;
    } else if (const std::size_t wrote = finding.find(" wrote to standard output: \""); wrote != std::string::npos) {
        // The calls replayed write it again (modhost's own output holds it).
        const std::size_t from = wrote + 28;
        EXPECT_NE(again.out.find(finding.substr(from, finding.find_first_of("\\\"", from) - from)), std::string::npos) << seen;
    } else if (const std::size_t returned = finding.find(" returned \""); returned != std::string::npos &&
                                                                             line.find(" --check --only ") == std::string::npos) {
        // A text result not ended where it should be: the replayed call prints it again (what
        // follows it differs from run to run: the bytes after it are whatever memory holds).
        const std::string call = finding.substr(0, returned);
        const std::string text = finding.substr(returned + 10, finding.find('"', returned + 11) - returned - 10);  // "abcd
        const std::size_t printed = again.out.rfind(call + " = " + text);
        EXPECT_NE(printed, std::string::npos) << seen;
    } else if (finding.starts_with("the module wrote to standard error")) {
        EXPECT_NE(again.err, "") << seen;
    } else if (line.find(" --check --only ") != std::string::npos) {
        // The check in one process prints each finding as it finds it (a later crash ends it).
        EXPECT_TRUE(again.exited(1) || again.end == ChildRun::End::Crashed) << seen;
        bool found = false;
        for (std::size_t line_at = again.out.find("FAILED " + check + ": "); line_at != std::string::npos && !found;
             line_at = again.out.find("FAILED " + check + ": ", line_at + 1)) {
            const std::size_t from = line_at + 9 + check.size();
            found = gist(again.out.substr(from, again.out.find('\n', from) - from)) == gist(finding);
        }
        // Which wrong result a race shows first differs from run to run, and a module whose
        // structure the race corrupted may crash before any is printed.
        if (check == "threads") found = has_line(again.out, "FAILED threads: ") || again.end == ChildRun::End::Crashed;
        EXPECT_TRUE(found) << gist(finding) << "\n" << seen;
    } else {
        // Calls replayed: a call the finding names gives a result other than the right one (the
        // same wrong one, unless it was bytes left in memory).
        EXPECT_TRUE(again.exited(0)) << seen;
        int named = 0, wrong = 0;
        for (const GaveCall& m : calls_that_gave(finding)) {
            ++named;
            const std::string& call = m.call;
            const std::string& right = m.right;
            const std::size_t printed = again.out.rfind(call + " = ");
            ASSERT_NE(printed, std::string::npos) << call << "\n" << seen;
            const std::size_t from = printed + call.size() + 3;
            wrong += again.out.substr(from, again.out.find(' ', from) - from) != right;
        }
        EXPECT_GT(named, 0) << "a finding on results names the calls and what they gave";
        EXPECT_GT(wrong, 0) << seen;
    }
}

namespace {

// One row of the table: a fixture, the options it is checked with, and what it must give: for a
// faulty one, each check that fails and the cause its finding names; a correct one must pass
// with --strict.
struct Row {
    const char* fixture;
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> failures;  // check, a part of its finding
    bool comma_locale = false;  // the fault shows only where a decimal-comma locale is installed
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.fixture;
    for (const std::string& option : row.options) *out << " " << option;
}

std::vector<Row> table() {
    std::vector<Row> rows = {
        // Faulty: each fails, with the cause named.
        {"fixture_nan_handle", {}, {{"numbers", "crashed: "}}},
        // The first value it hangs on is named, never a call it was merely slow in (under an
        // emulator the limit is six times the one asked for, as the default is).
        {"fixture_hang",
         {"--timeout", emulator_words().empty() ? "2" : "1"},
         {{"numbers", std::string("did not return within ") + (emulator_words().empty() ? "2" : "6") +
                          " s (killed) in SampleFunctionNumbers(bits:0x7ff8000000000000, 1)"}}},
        {"fixture_stderr", {}, {{"numbers", "the module wrote to standard error: \"SampleFunctionNumbers: not a number\""}}},
        {"fixture_exit", {}, {{"numbers", "the check's process exited with status 7 before it finished in SampleFunctionNumbers("}}},
        {"fixture_reset_on_nan", {}, {{"numbers", "a live pair changed while other exports were given hostile values"}}},
        {"fixture_frees_first", {}, {{"texts", "given its own previous result returns another text than given a copy"}}},
        {"fixture_unmapped_text", {}, {{"texts", "a text result of SampleFunctionCharArrays that points to memory that is gone"}}},
        {"fixture_null_text", {}, {{"texts", "crashed: "}}},
        {"fixture_exception", {}, {{"texts", "crashed: "}}},
        {"fixture_freed_text", {}, {{"texts", "changed before the next call into the module"}}},
        {"fixture_cpp_export", {}, {{"exports", "exports the C++ function scaled(double) (_Z6scaledd)"}}},
        {"fixture_stale_handle", {}, {{"pairs", "a stale handle (s, deleted) reached the later pair p0"}}},
        {"fixture_stale_half", {}, {{"pairs", "a stale handle (s, deleted) reached the later pair p0"}}},
        {"fixture_double_delete", {}, {{"pairs", "the next two pairs get the same handle"}}},
        // Read through Multiply and Sum, what rests on the typical road is its consequence.
        {"fixture_wrong_road",
         {"--threads"},
         {{"pairs", "the typical road: after SetValues(h, 3, 4), Sum(h) gave 6, not 7"},
          {"numbers", "the typical road fails (after SetValues(l, 5, 6), Sum(l) gave 10, not 11; see the pairs check), so "
                      "whether made-up handles reach a live pair"},
          {"threads", "the typical road fails"}}},
        {"fixture_leftover",
         {},
         {{"pairs", "a new pair starts with leftover bytes"}, {"unload", "after a reload, a new pair starts with leftover bytes"}}},
        {"fixture_kept_state", {}, {{"unload", "the module kept state across the unload"}}},
        {"fixture_leak", {}, {{"memory", "create/use/delete cycles"}}},
        {"fixture_text_leak", {}, {{"memory", "calls of SampleFunctionCharArrays with the same arguments"}}},
        // A registry that takes no care of threads gives wrong results or breaks.
        {"fixture_unlocked", {"--threads"}, {{"threads", "8 threads"}}},
        // Its text result is one for all threads.
        {"fixture_none", {"--threads"}, {{"threads", "wrong text result(s) from 8 threads"}}},

        // What a module leaves to its host's process (check_fixture_state.cpp).
        {"fixture_thread_key", {}, {{"leftovers", "a thread that called the module crashed at its exit after the unload"}}},
        {"fixture_signal", {}, {{"process", "the disposition of SIGINT: a handler at 0x"}}},
        {"fixture_fp_rounding", {}, {{"process", "rounding mode"}}},
        {"fixture_locale", {}, {{"process", "the C locale: "}}},
        {"fixture_cwd", {}, {{"process", "the working directory: "}}},
        {"fixture_environment", {"--checks", "load,process"}, {{"process", "the environment variable KIT_FIXTURE_MODE: \"on\" (was not set), changed in SampleFunctionNumbers("}}},
        {"fixture_stderr_null", {"--checks", "load,process"}, {{"process", "the target of descriptor 2 (standard error): "}}},
        // Memory mapped, or a table made at a first call, at each load, that the unload leaves.
        // (These rows and the process-state rows below run their fault's check alone.)
        {"fixture_map_per_load", {"--checks", "load,memory"},
         {{"memory", "the address space mapped grew by "}, {"memory", "the module maps memory at each load that its unload does not unmap"}}},
        {"fixture_first_call_table", {"--checks", "load,memory", "--sig", "Describe:>s"}, {{"memory", "the module leaks at each load what its first calls allocate"}}},
        {"fixture_number_leak", {"--checks", "load,memory", "--sig", "Lookup:d>d"}, {{"memory", "the module leaks at each load what its first calls allocate"}}},
        {"fixture_stdout",
         {},
         {{"output", "SampleFunctionNumbers(0, 1) wrote to standard output: \"0 * 1\\n\""},
          // Every check's child fails on it, not only the one that looks for it.
          {"numbers", "the module wrote to standard output: \""}}},

        // What the kit's exports give, what a call costs, what a load leaves (check_fixture_results.cpp).
        {"fixture_results_float_product", {},
         {{"results", "SampleFunctionNumbers(0.1, 3) gave 0.30000001192092896, not 0.30000000000000004 (the product of its arguments)"}}},
        {"fixture_results_float_pair", {},
         {{"results", "Multiply(h) after SetValues(h, 0.1, 3) gave 0.30000000447034836, not 0.30000000000000004 (the product)"}}},
        {"fixture_results_stack_text", {},
         {{"results", "the text result of SampleFunctionCharArrays(\"ab\", \"cd\") points into the stack below its caller, "
                      "into the export's own frame, which is gone once it returns"},
          {"texts", "the text result of SampleFunctionCharArrays(null, \"ab\") points into the calling thread's stack, below "
                    "the caller: into the export's own frame"}}},
        {"fixture_results_no_terminator", {},
         {{"results", "SampleFunctionCharArrays("}, {"results", "not by a NUL: the text is not terminated after its "}}},
        {"fixture_results_locale_number", {},
         {{"locale", "SampleFunctionNumbers(0.1, 3) gives 0 under the locale "},
          {"locale", ", whose decimal separator is a comma, and 0.30000000000000004 in the \"C\" locale: the module reads "
                     "or writes numbers through the C library's locale"}},
         true},
        {"fixture_results_list", {},
         {{"cost", " a call with 100 live pairs and "}, {"cost", "each call searches the live pairs (a list?)"}}},
        {"fixture_results_load_leak", {},
         {{"memory", "loads and unloads that left no object live (about "},
          {"memory", " bytes a load): the module leaks at each load"}}},
        {"fixture_results_nothing_callable", {},
         {{"exports", "exports nothing a host can call"},
#if defined(__ELF__)
          {"exports", "InitializeClass (_Z15InitializeClassv)"}, {"exports", "C++ linkage, so the names are mangled"}
#endif
         }},
        {"fixture_results_missing_sum", {}, {{"exports", "Sum is missing: a module with InitializeClass's list exports all of it"}}},

        // How a result and a hang are judged (check_fixture_verdicts.cpp): bit for bit; a wait that
        // never ends, using no CPU time, found in three times the limit.
        {"fixture_verdict_signed_zero", {}, {{"results", "SampleFunctionNumbers(0, -5) gave 0, not -0 (the product of its arguments)"}}},
        {"fixture_verdict_block",
         {"--timeout", "0.5", "--checks", "load,numbers"},
         {{"numbers", std::string("did not return within ") + (emulator_words().empty() ? "0.5" : "3") +
#if defined(_WIN32)
                          // Where the child's CPU time is not counted (some versions of Wine), by
                          // wall time alone: a hang all the same, not said to wait.
                          " s (killed"}}},
#else
                          " s (killed, waiting without using CPU time) in SampleFunctionNumbers(bits:0x7ff8000000000000, 1)"}}},
#endif

        // Correct, of other designs than the kit's: each passes with --strict.
        {"fixture_none", {}, {}},
        {"fixture_state_none", {}, {}},
        {"fixture_results_none", {}, {}},
        {"fixture_cpp_map", {"--threads", "--unchecked", "PairCount"}, {}},
        {"fixture_trusting", {"--trusted-handles", "--threads"}, {}},
        // Slow in every call, and the numbers check takes twice its time limit: no call hangs.
        {"fixture_verdict_slow", {"--timeout", "0.5", "--checks", "load,numbers"}, {}},
#if defined(KIT_C_FIXTURES)
        // One pair in 160,000 wrong, once: still a failure.
        {"fixture_lazy_thread", {"--threads"}, {{"threads", "1 wrong result(s) from 8 threads"}}},
        // The C table's small ids, reading 1.5 as 1.
        {"fixture_truncated_id", {}, {{"numbers", "the made-up handle 1.5 reached a live pair"}}},
        // Correct, in C.
        {"fixture_c_table", {"--threads"}, {}},
        {"fixture_small_ids", {"--trusted-handles", "--threads"}, {}},
        {"fixture_thread_text", {"--threads"}, {}},
#endif
    };
#if defined(_WIN32)
    rows.push_back({"fixture_stream_mode", {}, {{"process", "the mode of standard input: text (was binary), changed by the module's load"}}});
#else
    rows.push_back({"fixture_stream_mode", {}, {{"process", " (non-blocking) (was 0x"}}});
    rows.push_back({"fixture_umask", {}, {{"process", "the umask: 0000 (was "}}});
    rows.push_back({"fixture_signal_mask", {"--checks", "load,process"}, {{"process", "the signal mask: "}, {"process", "SIGALRM"}, {"process", "changed in SampleFunctionNumbers("}}});
    rows.push_back({"fixture_alarm", {"--checks", "load,process"}, {{"process", "the real-time interval timer (ITIMER_REAL, alarm): set (was not set)"}}});
    rows.push_back({"fixture_srand", {"--checks", "load,process"}, {{"process", "the C library's random sequence (rand): next "}}});
    rows.push_back({"fixture_rlimit", {"--checks", "load,process"}, {{"process", "the resource limit RLIMIT_NOFILE: "}, {"process", "changed by the module's load"}}});
    // The C++ runtime is one for the process here; a Windows module may link its own.
    rows.push_back({"fixture_cxx_locale", {"--checks", "load,process"}, {{"process", "the C++ global locale: \"*\" (was \"C\")"}}});
    // On Windows a load may keep 128 KiB (a C++ runtime linked into the module).
    rows.push_back({"fixture_load_table", {"--checks", "load,memory"}, {{"memory", "loads and unloads that left no object live (about "}}});
    // Wine, where the Windows build's tests run, does not count a process's handles.
    rows.push_back({"fixture_fd_at_load", {},
                    {{"leftovers", "2 descriptors that the module opened are still open after unload"},
                     {"process", "descriptor "}, {"process", ": \"/dev/null\" (was closed), after the module's unload"}}});
    rows.push_back({"fixture_fd_per_call", {}, {{"output", "a descriptor leak: 200 create/use/delete cycles left 200 more descriptors open"}}});
#endif
#if defined(__linux__)
    rows.push_back({"fixture_thread_left", {},
                    {{"leftovers", "a thread the module started is still running after unload ("},
                     {"process", "the number of threads: "}, {"process", ", after the module's unload"}}});
#else
    rows.push_back({"fixture_thread_left", {}, {{"leftovers", "a thread the module started is still running after unload ("}}});
#endif
#if defined(__x86_64__) || defined(__i386__)
    rows.push_back({"fixture_fp_flush", {}, {{"process", "the floating-point flush-to-zero (SSE, MXCSR): on (was off), changed by the module's load"}}});
    rows.push_back({"fixture_fp_traps", {}, {{"process", "the floating-point exceptions that trap (SSE, MXCSR): divide-by-zero (was none), changed in SampleFunctionNumbers("}}});
    rows.push_back({"fixture_fp_x87", {}, {{"process", "the floating-point precision (x87): 24 bits (was "}}});
#elif defined(__aarch64__)
    rows.push_back({"fixture_fp_flush", {}, {{"process", "the floating-point flush-to-zero (FPCR): on (was off), changed by the module's load"}}});
#endif
#if defined(_WIN32)
    // A data export reads as any export in a DLL's table.
    rows.push_back({"fixture_data_export", {}, {{"exports", "exports pairs_made, which is neither a kit export"}}});
#else
    rows.push_back({"fixture_data_export", {}, {{"exports", "pairs_made is exported but is not a function"}}});
#endif
#if defined(__GLIBC__)
    rows.push_back({"fixture_stdio_buffer", {"--checks", "load,process"}, {{"process", "the buffering of standard error (stdio): line-buffered (was "}}});
    // glibc's fill of freed memory covers a freed block too large for its per-thread cache.
    rows.push_back({"fixture_freed_fill", {}, {{"texts", "holds the freed-memory fill (0xa5 bytes)"}}});
    // Its allocator finds the second delete of a block at once.
    rows.push_back({"fixture_crash_at_unload", {}, {{"pairs", "while the module was unloaded"}}});
    // Handles that are addresses: the replay makes the object again, and frees it twice again.
    rows.push_back({"fixture_series",
                    {"--trusted-handles", "--sig", "SeriesNew:>[series]", "--sig", "SeriesAdd:[series]d>d", "--sig",
                     "SeriesFree:~[series]>d"},
                    {{"output", "crashed: signal 6 (Aborted) in SeriesFree(h); standard error: \"free(): double free"}}});
#endif
#if defined(__linux__)
    rows.push_back({"fixture_crash_at_exit", {}, {{"pairs", "at the process's exit, after the check had finished"}}});
    rows.push_back({"fixture_thread_local", {}, {{"unload", "the module is still loaded after its last close"}}});
#if defined(__GNUC__) && !defined(__clang__)
    rows.push_back({"fixture_gnu_unique", {}, {{"exports", "is a GNU unique symbol"}, {"unload", "still loaded"}}});
#endif
#endif
    return rows;
}

class CheckTable : public CheckTest, public ::testing::WithParamInterface<Row> {};

TEST_P(CheckTable, FaultsAreNamedAndReproducedCorrectModulesPass) {
    const Row& row = GetParam();
    if (row.comma_locale && !has_comma_locale()) GTEST_SKIP() << "no locale with a decimal comma is installed";
    std::vector<std::string> arguments = {"--check", "--timeout", check_timeout()};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    // A fault of another kind is found without the analyzers (check_analyzers_test.cpp has theirs);
    // a correct module passes with them too.
    arguments.push_back(row.failures.empty() ? "--strict" : "--fast");
    const bool own_checks = std::find(row.options.begin(), row.options.end(), "--checks") != row.options.end();
    if (!row.failures.empty() && !emulator_words().empty() && !own_checks) {
        // Under an emulator, where each check costs many times more, a fault's own checks alone.
        std::string checks = "load";
        for (const auto& failure : row.failures) checks += "," + failure.first;
        arguments.insert(arguments.end(), {"--checks", checks});
    }
    arguments.push_back(HostModule::beside_executable(row.fixture));
    const ChildRun checked = modhost(arguments);
    const std::string shown = checked.describe(0) + "\n" + checked.out + checked.err;
    EXPECT_TRUE(has_line(checked.out, "ok load")) << shown;
    EXPECT_EQ(checked.err, "") << shown;
    if (row.failures.empty()) {
        EXPECT_TRUE(checked.exited(0)) << shown;
        if (analyzers_run_here()) {
            EXPECT_TRUE(has_line(checked.out, "analyzers: Memcheck on ")) << shown;
        }
        EXPECT_FALSE(has_line(checked.out, "FAILED") || has_line(checked.out, "warning")) << shown;
        return;
    }
    EXPECT_TRUE(checked.exited(1)) << shown;
    for (const auto& [check, cause] : row.failures) {
        const std::string finding = line_after(checked.out, "FAILED " + check + ": ");
        EXPECT_NE(finding.find(cause), std::string::npos) << check << ": " << cause << "\n" << shown;
        if (!finding.empty()) expect_reproduced(check, finding);
    }
}

// A case's name: the fixture's without "fixture_", and its options.
std::string row_name(const ::testing::TestParamInfo<Row>& row) {
    std::string name = std::string(row.param.fixture).substr(8);
    for (const std::string& option : row.param.options) {
        if (option.starts_with("--")) name.append("_").append(option, 2);
    }
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CheckTable, ::testing::ValuesIn(table()), row_name);

// The time limit is the one asked for (scaled under an emulator): the hang is stopped after it,
// not after the default's 10 s. Judged by the CPU time the check used, which a busy machine does
// not change (its wall time it does).
// (Under Wine a child's CPU time may read as none, so the spin is named as a wait there.)
TEST_F(CheckTest, AHangIsStoppedAtTheTimeAsked) {
    const double limit = emulator_words().empty() ? 1.0 : 6.0;
#if !defined(_WIN32)
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
#endif
    const ChildRun checked =
        modhost({"--check", "--fast", "--only-failed", "--checks", "numbers", "--timeout", "1", HostModule::beside_executable("fixture_hang")});
    EXPECT_NE(line_after(checked.out, "FAILED numbers: ")
                  .find("did not return within " + std::to_string(static_cast<int>(limit)) + " s (killed"),
              std::string::npos)
        << checked.out;
#if !defined(_WIN32)
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) - seconds(before.ru_stime);
    EXPECT_GE(cpu, limit * 0.9);
    EXPECT_LT(cpu, limit * 5.0) << "the hang was not stopped after " << limit << " s";
#endif
}

// One finding on the check's line, the count of the others before the command; every finding,
// each with its command, with --all-findings.
TEST_F(CheckTest, EveryFindingIsPrintedOnRequest) {
    const std::string fixture = HostModule::beside_executable("fixture_freed_text");
    const ChildRun first = modhost({"--check", "--fast", "--only-failed", "--checks", "load,texts", fixture});
    const std::string finding = line_after(first.out, "FAILED texts: ");
    const std::size_t more = finding.find(" (and ");
    ASSERT_NE(more, std::string::npos) << finding;
    std::size_t after = more + 6;
    while (after < finding.size() && finding[after] >= '0' && finding[after] <= '9') ++after;
    EXPECT_GT(after, more + 6) << finding;
    const std::string rest = " more findings: --all-findings); reproduce: ";
    EXPECT_EQ(finding.compare(after, rest.size(), rest), 0) << finding;
    const ChildRun all = modhost({"--check", "--fast", "--only-failed", "--all-findings", "--checks", "load,texts", fixture});
    std::size_t lines = 0;
    for (std::size_t at = all.out.find("FAILED texts: "); at != std::string::npos; at = all.out.find("FAILED texts: ", at + 1)) {
        const std::string line = all.out.substr(at, all.out.find('\n', at) - at);
        EXPECT_NE(line.find("; reproduce: "), std::string::npos) << line;
        EXPECT_EQ(line.find(" more finding"), std::string::npos) << line;
        ++lines;
    }
    EXPECT_GE(lines, 2u) << all.out;
    EXPECT_TRUE(has_line(all.out, "check: 1 passed, 1 failed, 0 warnings, 15 not asked for (--checks)")) << all.out;
}

#if defined(__GLIBC__)
// Calls from threads that corrupt a module-wide object end the process when it is released, at
// the unload: the finding says that it came after the threaded calls, and the command that
// reproduces it prints the check's finding on the calls before the process ends.
TEST_F(CheckTest, ACrashAtUnloadAfterThreadsIsNamedAfterTheirCalls) {
    const ChildRun checked = modhost({"--check", "--fast", "--threads", "--all-findings", "--only-failed", "--checks", "load,threads",
                                      "--timeout", check_timeout(), HostModule::beside_executable("fixture_torn_at_unload")});
    std::string crash;
    for (std::size_t at = checked.out.find("FAILED threads: "); at != std::string::npos && crash.empty();
         at = checked.out.find("FAILED threads: ", at + 1)) {
        const std::string line = checked.out.substr(at, checked.out.find('\n', at) - at);
        if (line.find("crashed: ") != std::string::npos) crash = line;
    }
    ASSERT_NE(crash, "") << checked.out;
    EXPECT_NE(crash.find("FAILED threads: after the calls from 8 threads had returned, at the module's unload (its static "
                         "destructors) or after it, "),
              std::string::npos)
        << crash;
    EXPECT_NE(crash.find(": crashed: signal 6 (Aborted); standard error: "), std::string::npos) << crash;
    const std::size_t at = crash.find("; reproduce: ");
    ASSERT_NE(at, std::string::npos) << crash;
    EXPECT_NE(crash.find(" --check --only threads --threads ", at), std::string::npos) << crash;
    const Command command = parse_command(crash.substr(at + 13));
    std::vector<std::string> arguments(command.words.begin() + static_cast<std::ptrdiff_t>(emulator_words().size()) + 1,
                                       command.words.end());
    const ChildRun again = run_program(modhost_path(), arguments, 300.0, command.environment);
    EXPECT_EQ(again.end, ChildRun::End::Crashed) << again.out << again.err;
    EXPECT_TRUE(has_line(again.out, "FAILED threads: ")) << again.out << again.err;
}
#endif

// A single warning fails only with --strict.
TEST_F(CheckTest, OneWarningFailsWithStrict) {
    const std::string fixture = HostModule::beside_executable("fixture_keep_at_unload");
    const ChildRun plain = modhost({"--check", "--fast", "--checks", "load,memory", fixture});
    EXPECT_TRUE(plain.exited(0)) << plain.out;
    EXPECT_NE(plain.out.find("check: 1 passed, 0 failed, 1 warning, 15 not asked for (--checks)\n"), std::string::npos) << plain.out;
    EXPECT_TRUE(has_line(plain.out, "warning memory: memory grew by ")) << plain.out;
    const ChildRun strict = modhost({"--check", "--fast", "--strict", "--checks", "load,memory", fixture});
    EXPECT_TRUE(strict.exited(1)) << strict.out;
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
        const ChildRun checked = modhost({"--check", "--only", "exports", path});
        EXPECT_TRUE(checked.exited(c.status)) << c.finding << "\n" << checked.out << checked.err;
        EXPECT_TRUE(has_line(checked.out, c.finding)) << checked.out;
    }
    std::remove(path.c_str());
}

TEST_F(CheckTest, KitModulesPass) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> warnings;  // the checks that warn, by design
    };
    // The other modules pass as their check_ tests run them, on every target (numtext --strict,
    // pairgen --strict --threads, pairaddr and pairbits --trusted-handles --threads --strict);
    // pairslots, whose check_ test passes without --strict, warns by design.
    const std::vector<Case> cases = {
        {{"pairslots"}, {"pairs", "memory"}},  // ids come back; live pairs stay at unload
    };
    for (const Case& c : cases) {
        // (Their check_ tests run them under the analyzers.)
        std::vector<std::string> arguments = {"--check", "--fast", "--timeout", check_timeout()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ChildRun checked = modhost(arguments);
        EXPECT_TRUE(checked.exited(0)) << c.arguments.back() << "\n" << checked.out << checked.err;
        EXPECT_FALSE(has_line(checked.out, "FAILED")) << checked.out;
        for (const std::string& check : c.warnings) EXPECT_TRUE(has_line(checked.out, "warning " + check + ": ")) << checked.out;
        EXPECT_NE(checked.out.find("check: "), std::string::npos) << checked.out;
    }
    // numtext's text result is one for all threads, by design: it is not to be called with --threads.
    const ChildRun shared = modhost({"--check", "--fast", "--threads", "--checks", "threads", "--timeout", check_timeout(), "numtext"});
    EXPECT_TRUE(has_line(shared.out, "FAILED threads: ")) << shared.out;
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
        {{"--check", "--fast", "--timeout", "0", "numtext"}, 2, ""},
        {{"--check", "--fast", "--sig", "Sum:d>s", "numtext"}, 2, ""},
        {{"--check", "numtext", "pairgen"}, 2, ""},
        {{"--check", "no_such_module"}, 1, "FAILED load: cannot load "},
        {{"--check", "--only", "numbers", "numtext"}, 0, "ok numbers"},  // in this process
        {{"--check", "--fast", "--checks", "exports,nosuch", "pairgen"}, 2, ""},
        {{"--check", "--fast", "--checks", "load,exports", "pairgen"}, 0, "check: 2 passed, 0 failed, 0 warnings, 15 not asked for (--checks)"},
        // An export that is neither a kit export nor described cannot be called: it is named.
        {{"--check", "--only", "exports", probe}, 1, "FAILED exports: exports "},
        {{"--check", "--only", "exports", "--sig", "Concat:ss>s", "--sig", "Mix:dsds>d", "--sig", "Nothing:>s", "--sig",
          "IsNull:s>d", probe},
         0, "ok exports"},
        {{"--check", "--only", "exports", "--sig", "Absent:d>d", "numtext"}, 1,
         "FAILED exports: Absent is described with --sig but not exported"},
        // Listed without a signature (dblkit_add_module's EXPORTS with a name alone): named, not a failure.
        {{"--check", "--only", "exports", "--sig", "Concat:ss>s", "--sig", "Mix:dsds>d", "--unchecked", "Nothing",
          "--unchecked", "IsNull", probe},
         0, "ok exports: 4 export(s), each one a host can call; not checked, for want of a signature: Nothing, IsNull "
            "(give each as NAME:ARGS>R in dblkit_add_module's EXPORTS, or to --sig: Nothing:dd>d"},
        {{"--check", "--only", "exports", "--unchecked", "Absent", "numtext"}, 1,
         "FAILED exports: Absent is listed (--unchecked) but not exported"},
    };
    for (const Case& c : cases) {
        const ChildRun checked = modhost(c.arguments);
        EXPECT_TRUE(checked.exited(c.status)) << c.arguments.back() << ": " << checked.describe(0) << "\n" << checked.out << checked.err;
        if (!c.out.empty()) {
            EXPECT_TRUE(has_line(checked.out, c.out)) << c.arguments.back() << "\n" << checked.out;
        }
    }
    // Checks left out with --checks get no line each, only their count on the summary line.
    const ChildRun asked = modhost({"--check", "--fast", "--checks", "load,exports", "pairgen"});
    EXPECT_FALSE(has_line(asked.out, "skipped ")) << asked.out;
    const ChildRun quiet = modhost({"--check", "--fast", "--only-failed", "--checks", "load,exports", "pairgen"});
    EXPECT_FALSE(has_line(quiet.out, "ok ")) << quiet.out;
    EXPECT_TRUE(has_line(quiet.out, "check: 2 passed, 0 failed, 0 warnings, 15 not asked for (--checks)")) << quiet.out;
}

}  // namespace
