// Loading and unloading as a host does: each module really leaves the process when closed, and a
// reload starts from its empty state.
#include <cmath>

#include "kit_test.h"

#if defined(KIT_SANITIZE_address)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The export names, from the one list in dblkit.h.
#define DBLKIT_NAME(result, name, parameters, signature) #name,
const std::vector<const char*> kNumtextNames = {DBLKIT_NUMTEXT_EXPORTS(DBLKIT_NAME)};
const std::vector<const char*> kPairNames = {DBLKIT_PAIR_EXPORTS(DBLKIT_NAME)};
#undef DBLKIT_NAME

struct Exports { const char* module; const std::vector<const char*>& names; };

const Exports kModules[] = {
    {"numtext", kNumtextNames}, {"pairslots", kPairNames}, {"pairaddr", kPairNames},
    {"pairbits", kPairNames},   {"pairgen", kPairNames},
};

TEST(Loading, EveryModuleUnloadsForReal) {
    for (const Exports& m : kModules) {
        const std::string path = HostModule::beside_executable(m.module);
        HostModule module;
        ASSERT_TRUE(module.open(path)) << module.error();
        for (const char* name : m.names) EXPECT_NE(module.symbol(name), nullptr) << m.module << " " << name;
        EXPECT_EQ(module.symbol("NoSuchExport"), nullptr);
        EXPECT_TRUE(HostModule::is_loaded(path));
        module.close();
        EXPECT_FALSE(HostModule::is_loaded(path)) << m.module << " stayed mapped after close";
    }
}

TEST(Loading, MissingModuleReportsTheLoadersReason) {
    HostModule module;
    EXPECT_FALSE(module.open(HostModule::beside_executable("no_such_module")));
    EXPECT_FALSE(module.error().empty());
}

TEST(Loading, PairslotsReloadStartsAtIdZero) {
    const std::string path = HostModule::beside_executable("pairslots");
    for (int round = 0; round < 3; ++round) {
        HostModule module;
        PairExports pair;
        ASSERT_TRUE(module.open(path)) << module.error();
        ASSERT_TRUE(pair.bind(module));
        EXPECT_EQ(pair.InitializeClass(), 0.0) << "round " << round;
#if defined(KIT_SANITIZE_address)
        // Pair 1 outlives the module in later rounds, as the design allows: not a leak to report.
        __lsan_disable();
#endif
        EXPECT_EQ(pair.InitializeClass(), 1.0);
#if defined(KIT_SANITIZE_address)
        __lsan_enable();
#endif
        pair.DeleteClass(0.0);
        if (round == 0) pair.DeleteClass(1.0);  // later rounds unload with a pair live, as allowed
        module.close();
        ASSERT_FALSE(HostModule::is_loaded(path));
    }
}

// pairgen's pairs live in the module: an unload releases them (so no leak to hide from LSan), and
// a reload starts from the first slot again (at a generation drawn for that load).
TEST(Loading, PairgenReloadStartsEmpty) {
    const std::string path = HostModule::beside_executable("pairgen");
    for (int round = 0; round < 3; ++round) {
        HostModule module;
        PairExports pair;
        ASSERT_NO_FATAL_FAILURE(load_pair_module("pairgen", module, pair));
        const double first = pair.InitializeClass();
        EXPECT_EQ(std::fmod(first, 0x1p24), 0.0) << "round " << round << ": " << first;  // slot 0
        EXPECT_GE(first, 0x1p24) << "round " << round;
        for (int i = 0; i < 5000; ++i) pair.SetValues(pair.InitializeClass(), i, 1.0);  // left live
        module.close();
        ASSERT_FALSE(HostModule::is_loaded(path));
    }
}

}  // namespace
