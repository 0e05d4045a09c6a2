// Typed exports (typed.h), called as a host calls them: typed_module (check_fixture_typed.cpp) and
// typed_c_module (check_fixture_typed_c.c) loaded by path, their exports looked up by name.
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "check_run.h"
#include "kit_test.h"
#include "stress_threads.h"

namespace {

using Number = double(DBLKIT_CALL*)(double);
using Numbers = double(DBLKIT_CALL*)(double, double);
using NumberOfText = double(DBLKIT_CALL*)(const char*);
using Text = const char*(DBLKIT_CALL*)(void);
using TextOfNumber = const char*(DBLKIT_CALL*)(double);
using TextOfText = const char*(DBLKIT_CALL*)(const char*);
using Maker = double(DBLKIT_CALL*)(void);

class Typed : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module.open(HostModule::beside_executable("typed_module"))) << module.error();
        last_error = module.function<Text>("DblkitLastError");
        ASSERT_NE(last_error, nullptr);
    }
    template <class Fn>
    Fn get(const char* name) {
        Fn fn = module.function<Fn>(name);
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }
    // The thread's last error, read (and so forgotten) once.
    std::string error() { return last_error(); }

    HostModule module;
    Text last_error = nullptr;
};

TEST_F(Typed, DescribesItsExportsTheirRolesAndDocumentation) {
    const Text describe = get<Text>("DblkitDescribe");
    const char* text = describe();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text,
                 "dblkit-description " DBLKIT_DESCRIPTION_VERSION "\nkit " DBLKIT_VERSION "\nlast-error DblkitLastError\n"
                 "export TypedTwice:d>d Twice x.\n"
                 "export TypedBoth:dd>d\n"
                 "export TypedInt:d>d\n"
                 "export TypedByte:d>d\n"
                 "export TypedI64:d>d\n"
                 "export TypedBig:d>d\n"
                 "export TypedGreet:s>s Greets a name.\n"
                 "export TypedUpper:s>s\n"
                 "export TypedLength:s>d\n"
                 "export TypedLiteral:d>s\n"
                 "export TypedNumberText:d>s\n"
                 "export TypedFirstWord:s>s\n"
                 "export TypedFails:d>d\n"
                 "export TypedThrowsOther:>d\n"
                 "export TypedNothing:d>d\n"
                 "export CounterNew:>[counter] Makes a counter.\n"
                 "export CounterAdd:[counter]d>d\n"
                 "export CounterText:[counter]>s\n"
                 "export CounterFree:~[counter]>d Ends a counter; gives its count.\n");
    std::thread([&] { EXPECT_EQ(describe(), text); }).join();  // one text, for the module's life
}

#if defined(KIT_C_FIXTURES)
TEST(TypedC, DescribesItselfFromItsList) {
    HostModule c;
    ASSERT_TRUE(c.open(HostModule::beside_executable("typed_c_module"))) << c.error();
    const Text describe = c.function<Text>("DblkitDescribe");
    ASSERT_NE(describe, nullptr);
    EXPECT_STREQ(describe(), "dblkit-description " DBLKIT_DESCRIPTION_VERSION "\nkit " DBLKIT_VERSION "\n"
                             "export Half:d>d Half of x.\nexport Shout:s>s \n");
}
#endif

// A number argument as the parameter's type: accepted (and given back), or the export fails.
TEST_F(Typed, NumbersConvertByTheStatedRules) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN(), kInf = std::numeric_limits<double>::infinity();
    constexpr double kFail = -12345.0;  // in the table: the call must fail
    struct Case {
        const char* name;
        double argument;
        double expected;
    } cases[] = {
        {"TypedTwice", 1.5, 3.0},          {"TypedTwice", kInf, kInf},
        {"TypedInt", 7.0, 7.0},            {"TypedInt", -0.0, 0.0},
        {"TypedInt", -2147483648.0, -2147483648.0}, {"TypedInt", 2147483647.0, 2147483647.0},
        {"TypedInt", 2147483648.0, kFail}, {"TypedInt", -2147483649.0, kFail},
        {"TypedInt", 1.5, kFail},          {"TypedInt", kNaN, kFail},
        {"TypedInt", kInf, kFail},         {"TypedInt", -kInf, kFail},
        {"TypedByte", 255.0, 255.0},       {"TypedByte", 256.0, kFail},
        {"TypedByte", -1.0, kFail},        {"TypedByte", 0.5, kFail},
        {"TypedI64", 9007199254740992.0, 9007199254740992.0},
        {"TypedI64", -9007199254740992.0, -9007199254740992.0},
        {"TypedI64", 9007199254740994.0, kFail},  // whole, in range, but not every such double is exact
        {"TypedI64", 9223372036854775808.0, kFail},
        {"TypedBig", 52.0, 4503599627370497.0},
        {"TypedBig", 53.0, kFail},         // 2^53 + 1, which a double would round to 2^53
        {"TypedBig", 63.0, kFail},         // the function's own exception
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << "(" << c.argument << ")");
        const double got = get<Number>(c.name)(c.argument);
        if (c.expected == kFail) {
            EXPECT_TRUE(std::isnan(got)) << got;
            EXPECT_NE(error(), "");
        } else {
            EXPECT_EQ(bits_of(got), bits_of(c.expected));
            EXPECT_EQ(error(), "");
        }
    }
    const Numbers both = get<Numbers>("TypedBoth");
    EXPECT_EQ(both(1, 1), 1.0);
    EXPECT_EQ(both(1, 0), 0.0);
    for (double wrong : {2.0, 0.5, -1.0, kNaN}) {
        EXPECT_TRUE(std::isnan(both(wrong, 1))) << wrong;
        EXPECT_EQ(error(), "a bool argument must be 0 or 1");
    }
    EXPECT_EQ(get<Number>("TypedNothing")(5), 0.0);  // void
}

TEST_F(Typed, TextsAndTheirFailures) {
    const TextOfText greet = get<TextOfText>("TypedGreet");
    const TextOfText upper = get<TextOfText>("TypedUpper");
    EXPECT_STREQ(greet("ann"), "hello, ann");
    EXPECT_STREQ(greet(""), "hello, ");
    EXPECT_STREQ(upper("mixed Case"), "MIXED CASE");
    // A null text: refused for a string_view or string parameter, passed to a const char* one.
    EXPECT_EQ(greet(nullptr), nullptr);
    EXPECT_EQ(error(), "a null text");
    EXPECT_EQ(upper(nullptr), nullptr);
    EXPECT_EQ(error(), "a null text");
    EXPECT_EQ(get<NumberOfText>("TypedLength")(nullptr), -1.0);
    EXPECT_EQ(error(), "");
    // A function's own null const char* is its result, not a failure (as its own NaN is): the
    // error text stays empty, so a host gives its caller "no text"; its literal is copied.
    const TextOfNumber literal = get<TextOfNumber>("TypedLiteral");
    EXPECT_STREQ(literal(0), "zero");
    EXPECT_EQ(literal(1), nullptr);
    EXPECT_EQ(error(), "");
    // A result passed back to the same export, whose result is a view into its argument.
    const TextOfText first_word = get<TextOfText>("TypedFirstWord");
    const char* whole = first_word("several words here");
    EXPECT_STREQ(whole, "several");
    EXPECT_STREQ(first_word(whole), "several");
    EXPECT_STREQ(upper(upper("again")), "AGAIN");
}

TEST_F(Typed, ExceptionsBecomeTheFailureValueAndTheLastError) {
    const Number fails = get<Number>("TypedFails");
    EXPECT_EQ(fails(-1), -1.0);
    EXPECT_EQ(error(), "");
    EXPECT_TRUE(std::isnan(fails(1)));
    EXPECT_EQ(error(), "asked to fail");
    EXPECT_EQ(error(), "");  // read once
    EXPECT_TRUE(std::isnan(get<Maker>("TypedThrowsOther")()));
    EXPECT_EQ(error(), "an exception that is not a std::exception");
    // Each thread has its own.
    EXPECT_TRUE(std::isnan(fails(1)));
    std::thread([&] { EXPECT_EQ(error(), ""); }).join();
    EXPECT_EQ(error(), "asked to fail");
}

TEST_F(Typed, HandlesAreMadeTakenAndEnded) {
    const Maker make = get<Maker>("CounterNew");
    const Numbers add = get<Numbers>("CounterAdd");
    const TextOfNumber text = get<TextOfNumber>("CounterText");
    const Number end = get<Number>("CounterFree");
    const double c = make();
    ASSERT_FALSE(std::isnan(c));
    EXPECT_EQ(add(c, 2), 1.0);
    EXPECT_EQ(add(c, 3), 2.0);
    EXPECT_STREQ(text(c), "value 2 value 5");
    EXPECT_EQ(end(c), 2.0);
    // Ended, made up, or not a handle at all: every export that takes one fails, and ends nothing.
    const double live = make();
    for (double wrong : {c, 0.0, -0.0, 1.5, live + 1, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity(), 16777216.0}) {
        SCOPED_TRACE(::testing::Message() << "handle " << wrong);
        EXPECT_TRUE(std::isnan(add(wrong, 1)));
        EXPECT_EQ(text(wrong), nullptr);
        EXPECT_TRUE(std::isnan(end(wrong)));
        EXPECT_EQ(error(), "a handle that names no object of its kind");
    }
    // A call refused for another argument leaves the handle's object alone.
    EXPECT_EQ(add(live, 1), 1.0);
    EXPECT_EQ(end(live), 1.0);
}

// Eight threads at once: each text result stays the caller's until its own next call, and an
// object written from all of them loses no write.
TEST_F(Typed, EightThreadsKeepTheirOwnTexts) {
#if defined(_WIN32)
    constexpr int kThreads = 8, kRounds = 50;  // under Wine a barrier's phase costs a millisecond or more
#else
    constexpr int kThreads = 8, kRounds = 200;
#endif
    const TextOfNumber number_text = get<TextOfNumber>("TypedNumberText");
    const Numbers add = get<Numbers>("CounterAdd");
    const double counter = get<Maker>("CounterNew")();
    // Not std::barrier: GCC 12's for mingw-w64 at times leaves a thread waiting after its phase
    // completed (eight threads and two barriers, with no module loaded, stop within 30 runs under
    // Wine; the same with a mutex and a condition variable never does).
    SpinBarrier called(kThreads), checked(kThreads);
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const double mine = t * 1000 + round;
                const char* result = number_text(mine);
                add(counter, 1);
                called.arrive_and_wait();  // every thread has called since this one did
                if (result == nullptr || std::string(result) != "value " + std::to_string(t * 1000 + round)) ++wrong[t];
                checked.arrive_and_wait();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_EQ(get<Number>("CounterFree")(counter), double{kThreads * kRounds});
}

// modhost reads a described module's signatures from it: --describe, --header, calls and --check
// with no --sig.
TEST(TypedModhost, ReadsTheDescription) {
    HostModule module;
    ASSERT_TRUE(module.open(HostModule::beside_executable("typed_module"))) << module.error();
    const std::string path = HostModule::beside_executable("typed_module");
    const ChildRun described = modhost({"--describe", path});
    ASSERT_TRUE(described.exited(0)) << described.err;
    EXPECT_EQ(described.out, module.function<Text>("DblkitDescribe")());

    const ChildRun header = modhost({"--header", path});
    ASSERT_TRUE(header.exited(0)) << header.err;
    for (const char* line : {"/* CounterAdd:[counter]d>d */\ndouble DBLKIT_CALL CounterAdd(double a0, double a1);\n"
                             "typedef double(DBLKIT_CALL* CounterAdd_fn)(double a0, double a1);\n",
                             "/* TypedGreet:s>s Greets a name. */\nconst char* DBLKIT_CALL TypedGreet(const char* a0);\n",
                             "const char* DBLKIT_CALL DblkitLastError(void);\n"}) {
        EXPECT_NE(header.out.find(line), std::string::npos) << line << "\nin:\n" << header.out;
    }

    const ChildRun calls = modhost({path, "c = CounterNew()", "CounterAdd(c, 2.5)", "CounterText(c)", "TypedFails(1)",
                                    "DblkitLastError()"});
    EXPECT_TRUE(calls.exited(0)) << calls.err;
    EXPECT_NE(calls.out.find("CounterAdd(c, 2.5) = 1 "), std::string::npos) << calls.out;
    EXPECT_NE(calls.out.find("\"asked to fail\""), std::string::npos) << calls.out;
    const ChildRun contradicted = modhost({"--sig", "CounterAdd:dd>d", path, "c = CounterNew()"});
    EXPECT_TRUE(contradicted.exited(1)) << contradicted.err;
    EXPECT_NE(contradicted.err.find("contradicts"), std::string::npos) << contradicted.err;

    const ChildRun none = modhost({"--describe", "pairgen"});
    EXPECT_TRUE(none.exited(1));
    EXPECT_NE(none.err.find("has no description"), std::string::npos) << none.err;
}

// Descriptions that modhost refuses, and modules that disagree with their own description, which
// --check fails.
TEST(TypedModhost, RefusesOrFailsADescriptionThatDoesNotHold) {
    const std::string future = HostModule::beside_executable("fixture_typed_future_format");
    if (!HostModule::is_file(future)) GTEST_SKIP() << "the faulty fixtures are not built here";
    const ChildRun refused = modhost({future, "Half(2)"});
    EXPECT_TRUE(refused.exited(1));
    EXPECT_NE(refused.err.find("description format 2.0, this host reads 1.x"), std::string::npos) << refused.err;
    struct Case {
        const char* fixture;
        const char* finding;
    } cases[] = {
        {"typed_c_module", nullptr},
        {"fixture_typed_described_missing", "FAILED exports: Gone is described with --sig but not exported"},
        {"fixture_typed_undescribed", "FAILED exports: exports Extra, which is neither a kit export nor described"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const ChildRun run = modhost({"--check", "--fast", "--checks", "load,exports,texts", "--timeout", check_timeout(),
                                      HostModule::beside_executable(c.fixture)});
        if (c.finding == nullptr) {
            EXPECT_TRUE(run.exited(0)) << run.out << run.err;
        } else {
            EXPECT_TRUE(run.exited(1)) << run.out << run.err;
            EXPECT_TRUE(has_line(run.out, c.finding)) << run.out;
        }
    }
}

}  // namespace
