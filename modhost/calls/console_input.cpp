/*
 * Turns UTF-16 units from console reads into UTF-8, one append per read. high_ carries a high
 * surrogate from one call to the next, so a pair split across reads still joins, and finish
 * flushes one that never got its pair.
 */
#include "console_input.h"

namespace {

constexpr char32_t kReplacement = 0xfffd;

// Encodes one code point in one to four bytes; the callers pass only non-surrogate BMP values,
// joined pairs up to U+10FFFF, or U+FFFD.
void append_utf8(char32_t code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

bool is_high(char16_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low(char16_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

}  // namespace

bool ConsoleInput::append(std::u16string_view units, std::string& out) {
    for (const char16_t unit : units) {
        if (high_ != 0) {
            const char16_t high = high_;
            high_ = 0;
            if (is_low(unit)) {
                // D83D DE00 gives 0x10000 + (0x3d << 10) + 0x200 = U+1F600.
                append_utf8(0x10000 + ((char32_t{high} - 0xd800) << 10) + (char32_t{unit} - 0xdc00), out);
                continue;
            }
            // An unpaired high surrogate becomes U+FFFD, and the current unit is then handled on
            // its own below.
            append_utf8(kReplacement, out);
        }
        if (unit == 0x1a) return false;
        if (is_high(unit)) {
            high_ = unit;
        } else {
            append_utf8(is_low(unit) ? kReplacement : char32_t{unit}, out);
        }
    }
    return true;
}

void ConsoleInput::finish(std::string& out) {
    if (high_ != 0) append_utf8(kReplacement, out);
    high_ = 0;
}
