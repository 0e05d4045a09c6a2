#include <cmath>
#include <cstring>
#include <string>

#include "kit_test.h"

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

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

#if !defined(_WIN32)
// A read-only text of 2 GiB + 16 bytes that nothing has to write: a 1 MiB memory file of 'a'
// mapped 2048 times in a row (not one page 2^19 times, which would pass the kernel's limit on
// mappings), then one page holding "bbbbbbbbbbbbbbbb" and the NUL.
class HugeText {
public:
    static constexpr std::size_t kPiece = std::size_t{1} << 20, kPieces = 2048, kTail = 16;

    HugeText() {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        size_ = kPieces * kPiece + page_;
        void* base = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return;
        base_ = static_cast<char*>(base);
        const int fd = memfd_create("huge_text", 0);
        bool ok = fd >= 0 && ftruncate(fd, kPiece) == 0;
        const std::string piece(kPiece, 'a');
        ok = ok && write(fd, piece.data(), kPiece) == static_cast<ssize_t>(kPiece);
        for (std::size_t i = 0; ok && i < kPieces; ++i) {
            ok = mmap(base_ + i * kPiece, kPiece, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
        }
        if (fd >= 0) close(fd);
        char* tail = base_ + kPieces * kPiece;
        ok = ok && mmap(tail, page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
        if (ok) std::memset(tail, 'b', kTail);  // the rest of the page is zero: the NUL
        ready_ = ok;
    }
    ~HugeText() {
        if (base_) munmap(base_, size_);
    }
    bool ready() const { return ready_; }
    const char* text() const { return base_; }
    static constexpr std::size_t length() { return kPieces * kPiece + kTail; }

private:
    char* base_ = nullptr;
    std::size_t page_ = 0, size_ = 0;
    bool ready_ = false;
};

// On a 32-bit build the two lengths together can pass SIZE_MAX: the result cannot be sized, so
// the call keeps the previous text, as when memory runs out. Each case measures 4 GiB of text
// (some 20 s under qemu): one that wraps past 2^32 and the one that reaches it exactly.
TEST_F(NumtextTest, LengthsThatWrapKeepThePreviousText) {
    if (sizeof(void*) != 4) GTEST_SKIP() << "only a 32-bit build has lengths that can wrap";
    const HugeText huge;
    if (!huge.ready()) GTEST_SKIP() << "no room to map a text of 2 GiB here";
    ASSERT_EQ(std::strlen(huge.text() + HugeText::length() - 20), 20u);
    struct Case { const char* name; std::size_t b_offset; };
    const Case cases[] = {
        {"the same text twice (wraps to 33 bytes)", 0},
        {"lengths that sum to SIZE_MAX (the result and its NUL need exactly 2^32 bytes: wraps to 0)", 33},
    };
    for (const Case& c : cases) {
        const char* previous = numtext.SampleFunctionCharArrays("kept", "");
        const char* result = numtext.SampleFunctionCharArrays(huge.text(), huge.text() + c.b_offset);
        EXPECT_EQ(result, previous) << c.name;
        EXPECT_STREQ(result, "kept") << c.name;
    }
}
#endif

}  // namespace
