// The address codecs of pairaddr and pairbits, and the integer reading, at the edges of the
// address width W: what comes back from a handle, and what InitializeClass must refuse.
#include <cmath>
#include <cstdint>
#include <vector>

#include "address_handles.h"
#include "kit_test.h"

namespace {

constexpr std::uint64_t kBit47 = std::uint64_t{1} << 47;

TEST(AddressHandles, AddressesAtTheEdgesOfTheWidth) {
    // For each address: pairbits' pattern, and whether each codec gives the address back (an
    // address that does not come back is refused by InitializeClass).
    struct Case { const char* what; std::uint64_t address; std::uint64_t pattern; bool number_back, bits_back; };
    const std::vector<Case> cases = kAddressBits == 32
        ? std::vector<Case>{
              {"lowest", 0x10, 0x10, true, true},
              {"below 2^31", 0x7ffff000, 0x7ffff000, true, true},
              {"2^31", 0x80000000, 0xffffffff80000000, true, true},
              {"highest", 0xfffffff0, 0xfffffffffffffff0, true, true},
          }
        : std::vector<Case>{
              {"lowest", 0x10, 0x10, true, true},
              {"top of x86-64 user space", 0x7ffffffff000, 0x7ffffffff000, true, true},
              {"bit 47 set", kBit47 + 0x40, 0xffff800000000040, true, true},
              {"highest below 2^48", 0xfffffffffff0, 0xfffffffffffffff0, true, true},
              {"2^48", std::uint64_t{1} << 48, 0, false, false},
              {"2^53", std::uint64_t{1} << 53, 0, false, false},
              {"2^53 + 16 (no exact double)", (std::uint64_t{1} << 53) + 16, 0x10, false, false},
              {"top-byte tag 0xb4", 0xb400007fffff1230, 0x7fffff1230, false, false},
              {"memory tag in bits 56-59", 0x0a00007fffff1230, 0x7fffff1230, false, false},
          };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto address = static_cast<std::uintptr_t>(c.address);
        EXPECT_EQ(bits_of(bits_handle(address)), c.pattern);
        EXPECT_EQ(bits_handle_address(bits_handle(address)) == address, c.bits_back);
        const double number = number_handle(address);
        EXPECT_EQ(number_handle_address(number) == address, c.number_back);
        if (c.number_back) {
            EXPECT_EQ(number, static_cast<double>(c.address));  // exact, whole
        }
    }
}

// Which handles read as address 0, and so name no pair in either module; and some that look just
// as harmless but carry an address, which the modules then trust.
TEST(AddressHandles, HandlesThatReadAsAddressZero) {
    const double span = std::ldexp(1.0, static_cast<int>(kAddressBits));
    struct Case { double handle; bool number_zero, bits_zero; };
    std::vector<Case> cases = {
        {0.0, true, true},  {-0.0, true, true},       {NAN, true, true},       {-NAN, true, true},
        {INFINITY, true, true}, {-INFINITY, true, true}, {0.5, true, true},     {-0.75, true, true},
        {1.0, false, true}, {3.0, false, true},       {31.0, false, true},     {-24.0, false, true},
        {span, true, true}, {3 * span, true, true},   {-span, true, true},     {0x1p63, true, true},
        {1e300, true, false}, {-1e300, true, false},  {0x1p-1074, true, false},
        {0.1, true, false}, {double_of(0x7ff8000000000001), true, false},
        {33.0, false, kAddressBits == 32},  // 6 significant bits: bit 47 of the pattern is set
    };
    if (kAddressBits == 32) {
        cases.push_back({1048576.0, false, true});  // every whole number up to 2^21 in magnitude
        cases.push_back({2097151.0, false, true});
    } else {
        cases.push_back({1048577.0, false, false});  // bit 32 of the pattern is set
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.handle << " [0x" << std::hex << bits_of(c.handle) << "]");
        EXPECT_EQ(number_handle_address(c.handle) == 0, c.number_zero);
        EXPECT_EQ(bits_handle_address(c.handle) == 0, c.bits_zero);
    }
}

TEST(AddressHandles, IntegerReadingTruncatesOrFallsBack) {
    struct Case { double handle; std::int64_t integer; };
    const Case cases[] = {
        {0.0, 0}, {-0.0, 0}, {0.99, 0}, {-0.99, 0}, {2.5, 2}, {-2.5, -2},
        {0x1p47, std::int64_t{1} << 47}, {0x1p48 + 1, (std::int64_t{1} << 48) + 1}, {0x1p53, std::int64_t{1} << 53},
        {0x1p62, std::int64_t{1} << 62}, {-0x1p63, INT64_MIN}, {0x1p63, INT64_MIN}, {1e300, INT64_MIN},
        {NAN, INT64_MIN}, {INFINITY, INT64_MIN}, {-INFINITY, INT64_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(handle_integer(c.handle), c.integer) << c.handle;
}

}  // namespace
