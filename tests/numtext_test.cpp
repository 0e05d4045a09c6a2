#include <cmath>
#include <cstring>
#include <string>

#include "kit_test.h"

namespace {

class NumtextTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module.open(HostModule::beside_executable("numtext"))) << module.error();
        ASSERT_TRUE(numtext.bind(module)) << module.error();
    }

    std::string concat(const char* a, const char* b) {
        const char* result = numtext.SampleFunctionCharArrays(a, b);
        EXPECT_NE(result, nullptr);
        return result ? result : "";
    }

    HostModule module;
    NumtextExports numtext;
};

TEST_F(NumtextTest, NumbersFollowIeeeMultiplication) {
    const double inf = INFINITY;
    struct Case { double a, b, product; };
    const Case cases[] = {
        {3.0, 4.0, 12.0},
        {-1.5, 2.0, -3.0},
        {0.0, -5.0, -0.0},
        {-inf, -2.0, inf},
        {0x1p-1074, 0.5, 0.0},  // underflow rounds to even
    };
    for (const Case& c : cases) {
        const double product = numtext.SampleFunctionNumbers(c.a, c.b);
        EXPECT_EQ(product, c.product) << c.a << " * " << c.b;
        EXPECT_EQ(std::signbit(product), std::signbit(c.product)) << c.a << " * " << c.b;
    }
    EXPECT_TRUE(std::isnan(numtext.SampleFunctionNumbers(inf, 0.0)));
    EXPECT_TRUE(std::isnan(numtext.SampleFunctionNumbers(NAN, 1.0)));
    EXPECT_TRUE(std::isnan(numtext.SampleFunctionNumbers(2.0, NAN)));
}

// A product whose exact value lies just past a rounding midpoint: one double multiplication gets
// it right, an extended-precision product rounded again to double does not.
TEST_F(NumtextTest, NumbersRoundOnceInDoublePrecision) {
    EXPECT_EQ(numtext.SampleFunctionNumbers(0x1.27365a6456ba5p+0, 0x1.63fdaf7759a4fp+0),
              0x1.9a84ea6842dcdp+0);
}

TEST_F(NumtextTest, ConcatenationTable) {
    struct Case { const char* a; const char* b; const char* result; };
    const Case cases[] = {
        {"", "", ""},
        {"", "second", "second"},
        {"first", "", "first"},
        {"ab", "cd", "abcd"},
        {"cd", "ab", "cdab"},
        {"\x80\xff", "\xc3\xa9t\xc3\xa9", "\x80\xff\xc3\xa9t\xc3\xa9"},  // bytes pass unchanged
        {nullptr, "b", "b"},  // a null argument reads as the empty text
        {"a", nullptr, "a"},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(concat(c.a, c.b), c.result)
            << (c.a ? c.a : "(null)") << " + " << (c.b ? c.b : "(null)");
    }
}

TEST_F(NumtextTest, LongTextsComeBackWhole) {
    const std::string big(200000, 'x');
    const std::string other = std::string(70000, 'y') + "end";
    EXPECT_EQ(concat(big.c_str(), "!"), big + "!");
    EXPECT_EQ(concat("!", big.c_str()), "!" + big);
    EXPECT_EQ(concat(big.c_str(), other.c_str()), big + other);
}

// Arguments may point into the previous result, which must still be read whole.
TEST_F(NumtextTest, ArgumentsMayPointIntoThePreviousResult) {
    const std::string seed = "0123456789" + std::string(5000, 'z');
    struct Case { const char* name; int a_offset; int b_offset; std::string expected; };
    // Offsets into the previous result; -1 stands for the empty text.
    const Case cases[] = {
        {"both arguments", 0, 0, seed + seed},
        {"third byte, empty", 2, -1, seed.substr(2)},
        {"empty, whole", -1, 0, seed},
        {"tail then head", 4000, 0, seed.substr(4000) + seed},
    };
    for (const Case& c : cases) {
        const char* previous = numtext.SampleFunctionCharArrays(seed.c_str(), "");
        ASSERT_EQ(previous, seed);
        const char* a = c.a_offset < 0 ? "" : previous + c.a_offset;
        const char* b = c.b_offset < 0 ? "" : previous + c.b_offset;
        EXPECT_EQ(concat(a, b), c.expected) << c.name;
    }
}

TEST_F(NumtextTest, NumbersLeaveTheTextAlone) {
    const char* text = numtext.SampleFunctionCharArrays("kept ", "text");
    for (int i = 0; i < 100; ++i) numtext.SampleFunctionNumbers(i, 2.0);
    EXPECT_STREQ(text, "kept text");
}

}  // namespace
