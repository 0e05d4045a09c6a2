// Kinds with a limit on their live objects: limits_module (check_fixture_limits.cpp) loaded by
// path as a host loads it, and modhost --check on a module that states a limit it does not keep.
#include <cmath>
#include <string>
#include <vector>

#include "check_run.h"
#include "kit_test.h"

namespace {

using Maker = double(DBLKIT_CALL*)(void);
using Number = double(DBLKIT_CALL*)(double);
using Numbers = double(DBLKIT_CALL*)(double, double);
using Text = const char*(DBLKIT_CALL*)(void);
using TextOfNumber = const char*(DBLKIT_CALL*)(double);

class Limits : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module.open(HostModule::beside_executable("limits_module"))) << module.error();
        last_error = module.function<Text>("DblkitLastError");
        ASSERT_NE(last_error, nullptr);
    }
    template <class Fn>
    Fn get(const char* name) {
        Fn fn = module.function<Fn>(name);
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }
    HostModule module;
    Text last_error = nullptr;
};

TEST_F(Limits, TheDescriptionStatesEachLimit) {
    const std::string description = get<Text>("DblkitDescribe")();
    for (const char* line : {"dblkit-description 1.1\n", "\nlimit counter 8\n", "\nlimit pool 6\n", "\nlimit cursor 6\n"}) {
        EXPECT_NE(description.find(line), std::string::npos) << line << "in:\n" << description;
    }
    const ChildRun header = modhost({"--header", HostModule::beside_executable("limits_module")});
    EXPECT_NE(header.out.find("/* At most 6 [pool] objects live at once: making one more fails. */"), std::string::npos)
        << header.out << header.err;
}

// For a copied kind and an owned one: as many as the limit, then NaN and the reason; once one is
// ended (an owned one: destroyed), there is room for one again.
TEST_F(Limits, MakingPastTheLimitFailsUntilOneIsEnded) {
    struct Case {
        const char* maker;
        const char* ender;
        int limit;
    } cases[] = {{"LimitCounterNew", "LimitCounterFree", 8}, {"PoolOpen", "PoolClose", 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maker);
        const Maker make = get<Maker>(c.maker);
        const Number end = get<Number>(c.ender);
        std::vector<double> live;
        for (int i = 0; i < c.limit; ++i) live.push_back(make());
        for (double h : live) EXPECT_FALSE(std::isnan(h));
        EXPECT_TRUE(std::isnan(make()));
        EXPECT_NE(std::string(last_error()).find("the limit of " + std::to_string(c.limit) + " live"), std::string::npos);
        EXPECT_EQ(end(live.back()), 0.0);
        live.back() = make();
        EXPECT_FALSE(std::isnan(live.back())) << last_error();
        for (double h : live) end(h);
    }
}

// A cursor keeps its pool's state alive once the pool's handle is ended, and counts against its
// own kind's limit, not the pool's.
TEST_F(Limits, ACursorKeepsItsPoolAlive) {
    const double pool = get<Maker>("PoolOpen")();
    get<Numbers>("PoolSet")(pool, 7.0);
    const double cursor = get<Number>("CursorOpen")(pool);
    ASSERT_FALSE(std::isnan(cursor)) << last_error();
    get<Number>("PoolClose")(pool);
    EXPECT_TRUE(std::isnan(get<Number>("PoolGet")(pool)));
    const char* shown = get<TextOfNumber>("CursorShow")(cursor);
    ASSERT_NE(shown, nullptr) << last_error();
    EXPECT_STREQ(shown, "0 in 7");
    std::vector<double> pools;
    for (int i = 0; i < 6; ++i) pools.push_back(get<Maker>("PoolOpen")());
    for (double p : pools) EXPECT_FALSE(std::isnan(p)) << last_error();
    for (double p : pools) get<Number>("PoolClose")(p);
    get<Number>("CursorClose")(cursor);
}

// The checker keeps to the limits it is told (the fixture's own check, check_limits_module, runs
// every check on limits_module); stated and not kept, making past it is a finding. A --limit that
// contradicts the description is refused.
TEST(LimitsModhost, ALimitStatedAndNotKeptIsAFinding) {
    const std::string fixture = HostModule::beside_executable("fixture_limit_not_kept");
    if (!HostModule::is_file(fixture)) GTEST_SKIP() << "the faulty fixtures are not built here";
    const ChildRun run = modhost({"--check", "--fast", "--checks", "sequences", "--timeout", check_timeout(), fixture});
    EXPECT_TRUE(run.exited(1)) << run.out << run.err;
    EXPECT_TRUE(has_line(run.out, "FAILED sequences: with 8 counter objects live, the limit the module declares, "
                                  "LimitCounterNew made one more"))
        << run.out;
    expect_reproduced("sequences", line_after(run.out, "FAILED sequences: "));

    const ChildRun contradicted =
        modhost({"--check", "--limit", "counter:9", "--checks", "load", HostModule::beside_executable("limits_module")});
    EXPECT_TRUE(contradicted.exited(2)) << contradicted.out << contradicted.err;
    EXPECT_NE(contradicted.err.find("--limit counter:9 contradicts the module's description, limit counter 8"),
              std::string::npos)
        << contradicted.err;
}

}  // namespace
