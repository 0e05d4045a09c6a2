/*
 * Parses one line of modhost's call language into a Call, or into a ParseError with a 1-based
 * column, and formats raw input for messages. parse_call_line runs a Parser over a view of the
 * line, and each reader advances pos_ and keeps the failure in error_ through fail or fail_at, so
 * every caller just returns false. An argument is told apart by how it starts: a quote, the bits:
 * prefix, or one token that is then tried as null, as a variable and last as a number through
 * parse_number. Messages show input through shown, which escapes bytes and cuts long input.
 */
#include "call_parser.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>

namespace {

// Identifiers are ASCII only, so a byte from 0x80 up fails at its first byte, whether it starts a
// name or comes later in one.
bool is_identifier_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }
// '\r' counts as blank, so a line that still carries the '\r' of a CRLF ending parses as if it
// ended before it.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The value of one hexadecimal digit, or -1 for any other byte, which callers test with >= 0 to
// stop or to reject.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of the well-formed UTF-8 character that starts `text`, with its code point; 0 for a
// malformed one (stray continuation byte, overlong form, surrogate, past U+10FFFF, cut short).
std::size_t utf8_character(std::string_view text, char32_t& code) {
    // Every caller passes non-empty text, since byte(0) is read unchecked. The lead byte fixes the
    // length and the least code point allowed at that length. For E2 82 AC: length 3 and code 0x2,
    // then 0x82, then 0x20ac, which is at least 0x800, so 3 is returned with U+20AC.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t length = 0;
    char32_t least = 0;
    if (byte(0) < 0x80) {
        code = byte(0);
        return 1;
    } else if (byte(0) >= 0xc2 && byte(0) <= 0xdf) {
        length = 2, code = byte(0) & 0x1fu, least = 0x80;
    } else if (byte(0) >= 0xe0 && byte(0) <= 0xef) {
        length = 3, code = byte(0) & 0x0fu, least = 0x800;
    } else if (byte(0) >= 0xf0 && byte(0) <= 0xf4) {
        length = 4, code = byte(0) & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    // A character cut off by the end of the text is malformed; this keeps the loop from reading
    // past the view.
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0u) != 0x80u) return 0;
        code = code << 6 | (byte(i) & 0x3fu);
    }
    // Refusing D800..DFFF keeps UTF-8 encoded UTF-16 halves (ED A0 80 and the like) from standing
    // as characters.
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return length;
}

std::string shown(std::string_view input, std::size_t limit, bool keep_utf8) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t pos = 0; pos < input.size();) {
        char32_t code = 0;
        std::size_t length = utf8_character(input.substr(pos), code);
        const bool stands = length > 0 && ((code >= 0x20 && code < 0x7f) || (keep_utf8 && code >= 0xa0));
        // A well-formed character that may not stand keeps its full length, so all its bytes are
        // escaped; a malformed byte advances by one, so the next byte is tried as a new start.
        if (!stands) length = length > 0 ? length : 1;  // each byte of it as \xHH
        // The cut happens only when the whole input is over the limit, and before the character
        // that would cross it, so a character is never split. The limit counts input bytes, not
        // output: 100 bytes of 'a' with limit 64 give 64 'a' and then "… (100 bytes)".
        if (input.size() > limit && pos + length > limit) {
            return out + "\xe2\x80\xa6 (" + std::to_string(input.size()) + " bytes)";  // "…"
        }
        for (std::size_t i = pos; i < pos + length; ++i) {
            const auto c = static_cast<unsigned char>(input[i]);
            if (stands) {
                out += input[i];
            } else {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
        pos += length;
    }
    return out;
}

// Only `a` is folded to lower case, so `b` must already be lower case, as every literal passed
// here is.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// Holds a view of the line, not a copy. pos_ only moves forward, and error_ keeps the latest
// failure, which run hands out.
class Parser {
public:
    explicit Parser(std::string_view line) : line_(line) {}

    // A blank or comment-only line gives neither a call nor an error. After the call only blanks
    // and a comment may follow. `written` is rebuilt from the parsed parts, so x=Mul( 2 ,"a\x41")
    // becomes x = Mul(2, "aA").
    ParsedLine run() {
        ParsedLine result;
        skip_blanks();
        if (at_end() || peek() == '#') return result;  // blank or comment
        Call call;
        if (!read_call(call)) {
            result.error = error_;
            return result;
        }
        skip_blanks();
        if (!at_end() && peek() != '#') {
            result.error = ParseError{column(), "unexpected " + shown_here() + " after the call"};
            return result;
        }
        call.written = call.target.empty() ? "" : call.target + " = ";
        call.written += call.name + "(";
        for (std::size_t i = 0; i < call.arguments.size(); ++i) {
            call.written += (i == 0 ? "" : ", ") + call.arguments[i].written;
        }
        call.written += ")";
        result.call = std::move(call);
        return result;
    }

private:
    // The first identifier is the export name unless '=' follows it; then it becomes the target
    // and the name is read next. For "r = F()" the target is r, the name is F and name_column is
    // 5.
    bool read_call(Call& call) {
        std::string first;
        int first_column = column();
        if (!read_identifier(first, "a call such as Name(...) or var = Name(...)")) return false;
        skip_blanks();
        if (!at_end() && peek() == '=') {
            // A number word or null as a variable would be read back as that, not the variable.
            if (is_number_word(first) || is_null_word(first)) {
                return fail_at(first_column, "cannot assign to " + shown_input(first));
            }
            ++pos_;
            skip_blanks();
            call.target = first;
            // The column is taken again so that later messages and name_column point at the
            // export, not at the target.
            first_column = column();
            if (!read_identifier(first, "the name of an export after '='")) return false;
            skip_blanks();
        }
        call.name = first;
        call.name_column = first_column;
        if (at_end() || peek() != '(') return fail("expected '(' after " + shown_input(first));
        ++pos_;
        skip_blanks();
        // An empty list is handled before the loop, so F() has no arguments, while F(,) fails in
        // read_argument on an empty token.
        if (!at_end() && peek() == ')') {
            call.close_column = column();
            ++pos_;
            return true;
        }
        for (;;) {
            CallArgument argument;
            if (!read_argument(argument)) return false;
            call.arguments.push_back(std::move(argument));
            skip_blanks();
            // A trailing comma, as in F(1,), is not caught here: the loop comes back and
            // read_argument fails on the empty token before ')'.
            if (at_end()) return fail("expected ',' or ')'");
            if (peek() != ')' && peek() != ',') return fail("expected ',' or ')', not " + shown_here());
            if (peek() == ')') {
                call.close_column = column();
                ++pos_;
                return true;
            }
            if (peek() != ',') return fail("expected ',' or ')'");
            ++pos_;
            skip_blanks();
        }
    }

    // Reads the longest run of identifier characters; `wanted` only names, in the message, what
    // was expected.
    bool read_identifier(std::string& name, const std::string& wanted) {
        if (at_end()) return fail("expected " + wanted);
        if (!is_identifier_start(peek())) return fail("expected " + wanted + ", not " + shown_here());
        const std::size_t start = pos_;
        while (!at_end() && is_identifier_char(peek())) ++pos_;
        name = std::string(line_.substr(start, pos_ - start));
        return true;
    }

    // Order matters. bits: is tested before the token reader because that reader would stop at the
    // colon and read "bits" as a variable. Token characters include '.', '+' and '-', so 1e-5 and
    // -inf stay one token.
    bool read_argument(CallArgument& argument) {
        argument.column = column();
        if (at_end()) return fail("expected an argument");
        const char c = peek();
        if (c == '"') {
            argument.kind = CallArgument::Kind::Text;
            if (!read_text(argument.text)) return false;
            argument.written = quote_text(argument.text);
            return true;
        }
        // The prefix is case-sensitive: BITS:0x1 reads as a variable BITS and then fails at ':' in
        // read_call.
        if (line_.substr(pos_).starts_with("bits:")) {
            const std::size_t start = pos_;
            pos_ += 5;
            if (!read_bits(argument.number)) return false;
            argument.written = std::string(line_.substr(start, pos_ - start));
            return true;
        }
        // A number or a variable: one token of letters, digits and . + - _
        const std::size_t start = pos_;
        while (!at_end() && (is_identifier_char(peek()) || peek() == '.' || peek() == '+' || peek() == '-')) ++pos_;
        const std::string_view token = line_.substr(start, pos_ - start);
        if (token.empty()) return fail_at(argument.column, "expected a number, a text, bits:0x... or a variable");
        argument.written = std::string(token);
        // Null is tested first, so NULL, Null and null all become a Null argument written back as
        // null.
        if (is_null_word(token)) {
            argument.kind = CallArgument::Kind::Null;
            argument.written = "null";
            return true;
        }
        // A token starting with a letter or '_' that is not nan, inf or infinity must be a whole
        // identifier, so a.b or x-1 fails as a variable. A token starting with a digit, '.', '+'
        // or '-' goes on to parse_number.
        if (is_identifier_start(token[0]) && !is_number_word(token)) {
            for (char t : token) {
                if (!is_identifier_char(t)) {
                    return fail_at(argument.column, "not a variable name: " + shown_input(token));
                }
            }
            argument.kind = CallArgument::Kind::Variable;
            argument.text = std::string(token);
            return true;
        }
        // On success the kind stays Number by default and `written` keeps the token as typed.
        if (!parse_number(token, argument.number)) {
            // 0x10 is a hex integer to some and a typo to others: C asks for the binary exponent.
            double ignored = 0.0;
            // 0x10 fails parse_number for lack of an exponent, but 0x10p0 parses, so the message
            // suggests it; for 0xg both fail and the general message is given.
            const std::string with_exponent = std::string(token) + "p0";
            if (token.find_first_of("xX") != std::string_view::npos && parse_number(with_exponent, ignored)) {
                return fail_at(argument.column,
                               "a hexadecimal number needs its p exponent: " + shown_input(with_exponent));
            }
            return fail_at(argument.column, "not a number, or out of range: " + shown_input(token));
        }
        return true;
    }

    // These words parse as numbers, so they can serve neither as variables nor as targets.
    static bool is_number_word(std::string_view token) {
        return equals_ignoring_case(token, "nan") || equals_ignoring_case(token, "inf") ||
               equals_ignoring_case(token, "infinity");
    }

    // A null text, as results print it; NULL as C writes it.
    static bool is_null_word(std::string_view token) { return equals_ignoring_case(token, "null"); }

    // Digits fill the 64-bit pattern from the most significant end of what is given, and bit_cast
    // reinterprets it: bits:0x3ff0000000000000 is 1.0, and bits:0x1 is the smallest subnormal.
    bool read_bits(double& value) {
        if (!line_.substr(pos_).starts_with("0x") && !line_.substr(pos_).starts_with("0X")) {
            return fail("expected 0x and up to 16 hexadecimal digits after bits:");
        }
        pos_ += 2;
        std::uint64_t bits = 0;
        int digits = 0;
        while (!at_end() && hex_digit(peek()) >= 0) {
            if (++digits > 16) return fail("more than 16 hexadecimal digits after bits:0x");
            bits = bits << 4 | static_cast<std::uint64_t>(hex_digit(peek()));
            ++pos_;
        }
        if (digits == 0) return fail("expected hexadecimal digits after bits:0x");
        // A letter, digit or '_' right after the digits (bits:0x12g, or a 17th digit caught above)
        // fails here; other characters are left for read_call to judge.
        if (!at_end() && is_identifier_char(peek())) return fail("not a hexadecimal digit");
        value = std::bit_cast<double>(bits);
        return true;
    }

    // Raw bytes other than backslash and NUL are kept as they are, UTF-8 included. NUL is refused
    // both raw and as \x00, since the messages say it would end the text.
    bool read_text(std::string& text) {
        ++pos_;  // the opening quote
        while (!at_end() && peek() != '"') {
            char c = peek();
            if (c == '\0') return fail("a text cannot hold a NUL byte: it ends there");
            if (c != '\\') {
                text += c;
                ++pos_;
                continue;
            }
            const int escape_column = column();
            ++pos_;
            // A backslash at the end of the line leaves the loop, so the error is the missing
            // closing quote.
            if (at_end()) break;
            switch (peek()) {
                case 'n': c = '\n'; break;
                case 't': c = '\t'; break;
                case 'r': c = '\r'; break;
                case '\\': c = '\\'; break;
                case '"': c = '"'; break;
                case 'x': {
                    // The digits are peeked without moving pos_, so a failure points at the
                    // backslash; on success pos_ moves past both digits here and past the last one
                    // at the end of the loop.
                    const int high = pos_ + 1 < line_.size() ? hex_digit(line_[pos_ + 1]) : -1;
                    const int low = pos_ + 2 < line_.size() ? hex_digit(line_[pos_ + 2]) : -1;
                    if (high < 0 || low < 0) return fail_at(escape_column, "\\x needs two hexadecimal digits");
                    if (high == 0 && low == 0) return fail_at(escape_column, "a text cannot hold \\x00: it ends at NUL");
                    c = static_cast<char>(high * 16 + low);
                    pos_ += 2;
                    break;
                }
                // A printable byte after the backslash is named as it is; any other byte is shown
                // escaped, so no control byte reaches the terminal.
                default: {
                    const auto byte = static_cast<unsigned char>(peek());
                    if (byte >= 0x20 && byte < 0x7f) {
                        return fail_at(escape_column, "unknown escape \\" + std::string(1, peek()));
                    }
                    return fail_at(escape_column, "unknown escape: a backslash before the byte " +
                                                      shown_input(line_.substr(pos_, 1)));
                }
            }
            text += c;
            ++pos_;
        }
        if (at_end()) return fail("the text has no closing quote");
        ++pos_;
        return true;
    }

    // The character at the current position, for a message: printable ASCII quoted ('x'), any
    // other byte escaped (\x1a), a well-formed UTF-8 character whole.
    std::string shown_here() const {
        char32_t code = 0;
        // The max with 1 makes a malformed byte show as that one byte; a well-formed character is
        // passed with all its bytes.
        const std::size_t length = std::max<std::size_t>(utf8_character(line_.substr(pos_), code), 1);
        const std::string shown = shown_input(line_.substr(pos_, length));
        // Only a one-character result, a printable ASCII byte, is quoted; escapes such as \x1a
        // stay bare.
        return shown.size() == 1 ? "'" + shown + "'" : shown;
    }

    void skip_blanks() {
        while (!at_end() && is_blank(peek())) ++pos_;
    }
    bool at_end() const { return pos_ >= line_.size(); }
    char peek() const { return line_[pos_]; }
    // Columns count bytes from 1, so a multi-byte character before an error adds one per byte.
    int column() const { return static_cast<int>(pos_) + 1; }

    bool fail(std::string message) { return fail_at(column(), std::move(message)); }
    // Returns false so that readers can end with return fail(...), which passes the failure up
    // unchanged.
    bool fail_at(int at, std::string message) {
        error_ = ParseError{at, std::move(message)};
        return false;
    }

    std::string_view line_;
    std::size_t pos_ = 0;
    ParseError error_;
};

}  // namespace

// One sign is taken here and a second is refused (--1, +-1), since from_chars itself accepts a
// leading '-'. Words are matched alone and in any case; anything else must be read by from_chars
// to its last byte. For -0x1p-1074 the sign is kept, hex reads 1p-1074 as the smallest subnormal,
// and the result is its negative; 1e400 fails as out of range.
bool parse_number(std::string_view text, double& value) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    double magnitude = 0.0;
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
        magnitude = std::numeric_limits<double>::infinity();
    } else if (equals_ignoring_case(text, "nan")) {
        magnitude = std::numeric_limits<double>::quiet_NaN();
    } else {
        auto format = std::chars_format::general;
        // "0x" alone is not over two bytes and stays general, where from_chars stops at 'x' and
        // the text is refused.
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            text.remove_prefix(2);
            if (text[0] == '-' || text[0] == '+') return false;
            format = std::chars_format::hex;
        }
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, magnitude, format);
        // from_chars reports out-of-range results (overflow, or underflow to zero) as an error.
        if (error != std::errc() || stop != end) return false;
        // from_chars also reads words (inf, nan, and in hex a NaN with a payload for 0xnan): past
        // the prefix only digits, a point and an exponent. The number words are read above, alone.
        // A hex number needs its binary exponent, as in C: 0x10p0, never a bare 0x10.
        if (format == std::chars_format::hex && text.find_first_of("pP") == std::string_view::npos) return false;
        for (char c : text) {
            // This catches words from_chars would read as a whole, such as nan(1), by allowing no
            // letter but e or E in a decimal number.
            if (format == std::chars_format::general && is_identifier_start(c) && c != 'e' && c != 'E') return false;
            if (format == std::chars_format::hex && hex_digit(c) < 0 && c != '.' && c != 'p' && c != 'P' && c != '+' &&
                c != '-') {
                return false;
            }
        }
    }
    // Negating here also gives -0.0 for "-0".
    value = negative ? -magnitude : magnitude;
    return true;
}

// The Parser lives only for this call, so its view never outlives `line`.
ParsedLine parse_call_line(std::string_view line) { return Parser(line).run(); }

// The inverse of read_text's escapes: the five named escapes, printable ASCII as itself, and every
// other byte as lower-case \xHH. A text of a, a newline and the byte E2 becomes "a\n\xe2", quotes
// included.
std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out += byte;
                } else {
                    constexpr char kHex[] = "0123456789abcdef";
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                }
        }
    }
    return out + "\"";
}

std::string shown_input(std::string_view input, std::size_t limit) { return shown(input, limit, false); }

std::string shown_path(std::string_view path, std::size_t limit) { return shown(path, limit, true); }
