// What modhost --check advises a described module whose exports it judged without a live object:
// declarations it can follow (in the module's source), not a --sig that modhost then refuses as
// contradicting the description.
#include <string>

#include "check_run.h"
#include "kit_test.h"

namespace {

// Skipped under the sanitizers, as the other tests of modhost --check are (CheckTest).
class TypedAdvice : public CheckTest {};

TEST_F(TypedAdvice, ADescribedModuleIsToldToDeclareItsHandlesInItsSource) {
    const ChildRun run = modhost({"--check", "--fast", "--checks", "load,memory", "--timeout", check_timeout(),
                                  HostModule::beside_executable("typed_c_module")});
    EXPECT_TRUE(run.exited(0)) << run.out << run.err;
    const std::string memory = line_after(run.out, "ok memory: ");
    EXPECT_NE(memory.find("Half judged without a live object: declare their handles in the module, with a kind "
                          "(DBLKIT_HANDLE_KIND)"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(memory.find("--sig"), std::string::npos) << run.out;
}

}  // namespace
