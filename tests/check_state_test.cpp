// modhost --check on what a module leaves to its host's process: the fixtures of
// check_fixture_state.cpp, one fault each, must fail the check of their fault with its cause
// named; the one that does each of those things the right way must pass.
#include <string>
#include <vector>

#include "check_run.h"
#include "registry_probe.h"

namespace {

struct Fault {
    const char* fixture;
    const char* check;
    const char* cause;  // in the FAILED line of that check
    // Every check, each in its child, as a user runs it: for a fault that ends the process, or that
    // the driver judges; otherwise that check alone, in-process (cheaper, under Wine above all).
    bool whole = false;
};

void expect_named(const Fault& f) {
    std::vector<std::string> arguments = {"--check", "--timeout", "10"};
    if (!f.whole) arguments.insert(arguments.end(), {"--only", f.check});
    arguments.push_back(HostModule::beside_executable(f.fixture));
    const ChildRun run = modhost(arguments);
    EXPECT_TRUE(run.exited(1)) << f.fixture << ": " << run.describe(0) << "\n" << run.out << run.err;
    const std::string finding = line_after(run.out, std::string("FAILED ") + f.check + ": ");
    EXPECT_NE(finding.find(f.cause), std::string::npos) << f.fixture << " (" << f.check << "): " << f.cause << "\n" << run.out;
    EXPECT_EQ(run.err, "") << f.fixture;
}

TEST_F(CheckTest, LeftoversAfterUnloadAreNamed) {
    const Fault faults[] = {
        {"fixture_thread_left", "leftovers", "a thread the module started is still running after unload ("},
        {"fixture_thread_key", "leftovers", "a thread that called the module crashed at its exit after the unload", true},
#if !defined(_WIN32)  // Wine, where the Windows build's tests run, does not count a process's handles
        {"fixture_fd_at_load", "leftovers", "2 descriptors that the module opened are still open after unload"},
#endif
    };
    for (const Fault& f : faults) expect_named(f);
}

TEST_F(CheckTest, ProcessStateChangesAreNamed) {
    const Fault faults[] = {
        {"fixture_signal", "process", "the disposition of SIGINT: a handler at 0x"},
        {"fixture_fp_rounding", "process", "rounding mode"},
        {"fixture_locale", "process", "the C locale: "},
        {"fixture_cwd", "process", "the working directory: "},
#if defined(_WIN32)
        {"fixture_stream_mode", "process", "the mode of standard input: text (was binary), changed by the module's load"},
#else
        {"fixture_stream_mode", "process", " (non-blocking) (was 0x"},
        {"fixture_umask", "process", "the umask: 0000 (was "},
#endif
#if defined(__x86_64__) || defined(__i386__)
        {"fixture_fp_flush", "process", "the floating-point flush-to-zero (SSE, MXCSR): on (was off), changed by the module's load"},
        {"fixture_fp_traps", "process", "the floating-point exceptions that trap (SSE, MXCSR): divide-by-zero (was none), changed in SampleFunctionNumbers("},
        {"fixture_fp_x87", "process", "the floating-point precision (x87): 24 bits (was "},
#elif defined(__aarch64__)
        {"fixture_fp_flush", "process", "the floating-point flush-to-zero (FPCR): on (was off), changed by the module's load"},
#endif
    };
    for (const Fault& f : faults) expect_named(f);
}

TEST_F(CheckTest, OutputAndDescriptorLeaksAreNamed) {
    const Fault faults[] = {
        {"fixture_stdout", "output", "SampleFunctionNumbers(0, 1) wrote to standard output: \"0 * 1\\n\""},
        // Every check's child fails on it, not only the one that looks for it.
        {"fixture_stdout", "numbers", "the module wrote to standard output: \"", true},
#if !defined(_WIN32)
        {"fixture_fd_per_call", "output", "a descriptor leak: 200 create/use/delete cycles left 200 more descriptors open"},
#endif
    };
    for (const Fault& f : faults) expect_named(f);
#if !defined(_WIN32)
    // A check that reloads the module after the leak has reached the limit of open descriptors
    // names it too, rather than a module that cannot load.
    const std::string shell = "ulimit -n 1024 && exec '" + modhost_path() + "' --check --only memory '" +
                              HostModule::beside_executable("fixture_fd_per_call") + "'";
    const ChildRun run = run_child("/bin/sh", {"-c", shell}, 120.0);
    EXPECT_NE(line_after(run.out, "FAILED memory: ").find("a descriptor leak: "), std::string::npos) << run.out;
#endif
}

// Modules that do each of those things the right way, the kit's registry (a thread key that its
// unload deletes) among them, pass with --strict.
TEST_F(CheckTest, ModulesThatPutEverythingBackPass) {
    const ChildRun run = modhost({"--check", "--strict", HostModule::beside_executable("fixture_state_none")});
    EXPECT_TRUE(run.exited(0)) << run.out << run.err;
    // registry_probe, built with plain flags, exports C++ functions that a debug build leaves out
    // of line: only these checks are asked of it, each alone.
    for (const char* check : {"process", "leftovers", "output"}) {
        EXPECT_TRUE(has_line(run.out, std::string("ok ") + check)) << run.out;
        std::vector<std::string> arguments = {"--check", "--strict", "--only", check};
#define KIT_SIG(result, name, parameters, signature) arguments.insert(arguments.end(), {"--sig", #name ":" signature});
        REGISTRY_PROBE_EXPORTS(KIT_SIG)
#undef KIT_SIG
        arguments.push_back(HostModule::beside_executable("registry_probe"));
        const ChildRun registry = modhost(arguments);
        EXPECT_TRUE(registry.exited(0)) << registry.out << registry.err;
    }
}

}  // namespace
