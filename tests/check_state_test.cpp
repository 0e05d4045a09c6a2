// modhost --check on what a module leaves to its host's process: a leak of descriptors named when
// the module no longer loads, and correct modules, the kit's registry among them, passing.
#include <string>
#include <vector>

#include "check_run.h"
#include "registry_probe.h"

namespace {

// A check that reloads the module after a descriptor leak has reached the limit of open
// descriptors names the leak, rather than a module that cannot load. (Each fixture of
// check_fixture_state.cpp failing its check, with the cause named, is a row of check_test.cpp's
// table.)
#if !defined(_WIN32)
TEST_F(CheckTest, ADescriptorLeakIsNamedWhenTheModuleNoLongerLoads) {
    std::string shell = "ulimit -n 1024 && exec";
    for (const std::string& word : emulator_words()) shell += " '" + word + "'";
    shell += " '" + modhost_path() + "' --check --only memory '" + HostModule::beside_executable("fixture_fd_per_call") + "'";
    const ChildRun run = run_child("/bin/sh", {"-c", shell}, 300.0);
    EXPECT_NE(line_after(run.out, "FAILED memory: ").find("a descriptor leak: "), std::string::npos) << run.out;
}
#endif

// Modules that do each of those things the right way, the kit's registry (a thread key that its
// unload deletes) among them, pass with --strict.
TEST_F(CheckTest, ModulesThatPutEverythingBackPass) {
    const ChildRun run = modhost({"--check", "--fast", "--strict", HostModule::beside_executable("fixture_state_none")});
    EXPECT_TRUE(run.exited(0)) << run.out << run.err;
    // registry_probe, built with plain flags, exports C++ functions that a debug build leaves out
    // of line: only these checks are asked of it, each alone.
    for (const char* check : {"process", "leftovers", "output"}) {
        EXPECT_TRUE(has_line(run.out, std::string("ok ") + check)) << run.out;
        std::vector<std::string> arguments = {"--check", "--fast", "--strict", "--only", check};
#define KIT_SIG(result, name, parameters, signature) arguments.insert(arguments.end(), {"--sig", #name ":" signature});
        REGISTRY_PROBE_EXPORTS(KIT_SIG)
#undef KIT_SIG
        arguments.push_back(HostModule::beside_executable("registry_probe"));
        const ChildRun registry = modhost(arguments);
        EXPECT_TRUE(registry.exited(0)) << registry.out << registry.err;
    }
}

}  // namespace
