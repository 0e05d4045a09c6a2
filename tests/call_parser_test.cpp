// modhost's call language.
#include <cmath>
#include <string>
#include <vector>

#include "call_parser.h"
#include "console_input.h"
#include "kit_test.h"

namespace {

TEST(CallParser, ArgumentsOfEveryKind) {
    const ParsedLine parsed = parse_call_line(
        "  h = Sum(h2, -1.5, 0x1p-1074, -inf, nan, bits:0x7ff8000080000000, \"a\\n\\x41\\\"\")  # note");
    ASSERT_FALSE(parsed.error) << parsed.error->message;
    ASSERT_TRUE(parsed.call);
    const Call& call = *parsed.call;
    EXPECT_EQ(call.target, "h");
    EXPECT_EQ(call.name, "Sum");
    // Written back in one spacing, texts quoted afresh: \x41 is printable, so it stands as A.
    EXPECT_EQ(call.written, "h = Sum(h2, -1.5, 0x1p-1074, -inf, nan, bits:0x7ff8000080000000, \"a\\nA\\\"\")");
    ASSERT_EQ(call.arguments.size(), 7u);
    EXPECT_EQ(call.arguments[0].kind, CallArgument::Kind::Variable);
    EXPECT_EQ(call.arguments[0].text, "h2");
    EXPECT_EQ(call.arguments[1].number, -1.5);
    EXPECT_EQ(bits_of(call.arguments[2].number), 1u);
    EXPECT_EQ(call.arguments[3].number, -INFINITY);
    EXPECT_TRUE(std::isnan(call.arguments[4].number));
    EXPECT_EQ(bits_of(call.arguments[5].number), 0x7ff8000080000000u);
    EXPECT_EQ(call.arguments[6].kind, CallArgument::Kind::Text);
    EXPECT_EQ(call.arguments[6].text, "a\nA\"");
    EXPECT_EQ(call.arguments[1].column, 15);
}

// null is a null text, in any letter case (NULL as C writes it), written back as null; a word
// that only starts with it is a variable.
TEST(CallParser, NullIsANullText) {
    struct Case { const char* line; CallArgument::Kind kind; const char* written; };
    const Case cases[] = {
        {"Greet(null)", CallArgument::Kind::Null, "Greet(null)"},
        {"Greet( NULL )", CallArgument::Kind::Null, "Greet(null)"},
        {"x = Greet(Null)", CallArgument::Kind::Null, "x = Greet(null)"},
        {"Greet(nullx)", CallArgument::Kind::Variable, "Greet(nullx)"},
        {"Greet(null_)", CallArgument::Kind::Variable, "Greet(null_)"},
    };
    for (const Case& c : cases) {
        const ParsedLine parsed = parse_call_line(c.line);
        ASSERT_TRUE(parsed.call) << c.line << ": " << (parsed.error ? parsed.error->message : "");
        ASSERT_EQ(parsed.call->arguments.size(), 1u) << c.line;
        EXPECT_EQ(parsed.call->arguments[0].kind, c.kind) << c.line;
        EXPECT_EQ(parsed.call->written, c.written) << c.line;
        // The echo reads back as the same call.
        EXPECT_EQ(parse_call_line(parsed.call->written).call->written, c.written) << c.line;
    }
}

TEST(CallParser, BlankAndCommentLinesHoldNoCall) {
    for (const char* line : {"", "   ", "\t", "# a comment", "   # indented"}) {
        const ParsedLine parsed = parse_call_line(line);
        EXPECT_FALSE(parsed.call) << line;
        EXPECT_FALSE(parsed.error) << line;
    }
}

TEST(CallParser, ErrorsNameTheirColumn) {
    struct Case { const char* line; int column; };
    const Case cases[] = {
        {"Sum", 4},              // no '('
        {"Sum(", 5},             // no argument
        {"Sum(1,)", 7},          // no argument after ','
        {"Sum(1 2)", 7},         // no ','
        {"Sum(1) x", 8},         // text after the call
        {"= Sum()", 1},          // no variable
        {"x = = Sum()", 5},      // no name
        {"3 = Sum()", 1},
        {"Sum(\"open)", 11},     // no closing quote
        {"Sum(\"\\q\")", 6},     // unknown escape
        {"Sum(\"\\x4\")", 6},    // one hex digit
        {"Sum(\"\\x00\")", 6},   // NUL cannot travel in a text
        {"Sum(1e999)", 5},       // out of range
        {"Sum(1.5.5)", 5},
        {"Sum(0x)", 5},
        {"Sum(0x-1)", 5},
        {"Sum(--1)", 5},
        {"Sum(bits:12)", 10},    // bits need 0x
        {"Sum(bits:0x12345678901234567)", 28},
        {"Sum(bits:0x1g)", 13},
        {"Sum(nan(1))", 8},
        {"Sum(0xinf)", 5},       // a hex number is hex digits and an exponent, never a word
        {"Sum(0xInfinity)", 5},
        {"Sum(0xnan)", 5},
        {"Sum(-0xNaN)", 5},
        {"Sum(0x10)", 5},        // no exponent: decimal 10, or hex 16? write 16 or 0x10p0
        {"Sum(0x1.8)", 5},
        {"Sum(a-b)", 5},
        {"nan = Sum()", 1},      // would read back as the number, not the variable
        {"  Infinity = Sum()", 3},
        {"null = Sum()", 1},     // would read back as a null text
        {"x = Sum(null-1)", 9},
    };
    using namespace std::string_view_literals;
    const ParsedLine nul = parse_call_line("Sum(\"a\0b\")"sv);  // a NUL byte read from a file
    ASSERT_TRUE(nul.error);
    EXPECT_EQ(nul.error->column, 7);
    for (const Case& c : cases) {
        const ParsedLine parsed = parse_call_line(c.line);
        EXPECT_FALSE(parsed.call) << c.line;
        ASSERT_TRUE(parsed.error) << c.line;
        EXPECT_EQ(parsed.error->column, c.column) << c.line << ": " << parsed.error->message;
    }
}

TEST(CallParser, NumbersReadExactly) {
    struct Case { const char* text; std::uint64_t bits; };
    const Case cases[] = {
        {"0", 0}, {"-0", 0x8000000000000000u}, {"1", 0x3ff0000000000000u}, {"+3", 0x4008000000000000u},
        {"0x1p-1074", 1}, {"4.9406564584124654e-324", 1}, {"0x1.fffffffffffffp+1023", 0x7fefffffffffffffu},
        {"Infinity", 0x7ff0000000000000u}, {"-NaN", 0xfff8000000000000u}, {".5", 0x3fe0000000000000u},
        {"0.1", 0x3fb999999999999au}, {"nan", 0x7ff8000000000000u}, {"0x10p0", 0x4030000000000000u},
        {"0x1ep0", 0x403e000000000000u}, {"0X1P-2", 0x3fd0000000000000u}, {"-0x.8p1", 0xbff0000000000000u},
    };
    for (const Case& c : cases) {
        double value = 0;
        ASSERT_TRUE(parse_number(c.text, value)) << c.text;
        EXPECT_EQ(bits_of(value), c.bits) << c.text;
    }
}

// Input in a message: printable ASCII as itself, every other byte as \xHH (paths keep their
// well-formed UTF-8 characters), so no control byte reaches a terminal.
TEST(CallParser, InputIsShownWithoutControlBytes) {
    struct Case { std::string input, shown, path; };
    const std::string lodz = "\xc5\x81\xc3\xb3" "d\xc5\xba", japan = "\xe6\x97\xa5\xe6\x9c\xac";  // Łódź, 日本
    const Case cases[] = {
        {"Sum(1, \"a\")", "Sum(1, \"a\")", "Sum(1, \"a\")"},
        {"C:\\kit\\a.dll", "C:\\kit\\a.dll", "C:\\kit\\a.dll"},
        {"\x1b]0;x\x07\n\t", "\\x1b]0;x\\x07\\x0a\\x09", "\\x1b]0;x\\x07\\x0a\\x09"},
        {"\x7f", "\\x7f", "\\x7f"},
        {lodz, "\\xc5\\x81\\xc3\\xb3d\\xc5\\xba", lodz},
        {japan, "\\xe6\\x97\\xa5\\xe6\\x9c\\xac", japan},
        {"\xc2\x9b", "\\xc2\\x9b", "\\xc2\\x9b"},                   // U+009B, a C1 control (CSI)
        {"\xc2\xa0", "\\xc2\\xa0", "\xc2\xa0"},                     // U+00A0, the first that stands
        {"\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},                   // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},          // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\xe6\x97" "a", "\\xe6\\x97a", "\\xe6\\x97a"},                // cut short
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown_input(c.input), c.shown) << c.input;
        EXPECT_EQ(shown_path(c.input), c.path) << c.input;
    }
}

// Past its limit, input is shown as its start and its size; a cut never splits a character.
TEST(CallParser, LongInputIsCut) {
    const std::string ellipsis = "\xe2\x80\xa6";
    EXPECT_EQ(shown_input(std::string(64, '7')), std::string(64, '7'));
    EXPECT_EQ(shown_input(std::string(65, '7')), std::string(64, '7') + ellipsis + " (65 bytes)");
    EXPECT_EQ(shown_input(std::string(64, '\x1b')).size(), 4u * 64);
    EXPECT_EQ(shown_path(std::string(1023, 'a') + "\xe6\x97\xa5"), std::string(1023, 'a') + ellipsis + " (1026 bytes)");
    EXPECT_EQ(shown_input("abcdef", 3), "abc" + ellipsis + " (6 bytes)");
}

// Parse errors show the input they name that way.
TEST(CallParser, MessagesShowInputSafely) {
    const std::string ellipsis = "\xe2\x80\xa6";
    const std::string digits(1500000, '1');
    struct Case { std::string line, message; };
    const Case cases[] = {
        {"Sum(\"\\\x1b]0;x\x07\")", "unknown escape: a backslash before the byte \\x1b"},
        {"Sum(\"\\\xc3\xa9\")", "unknown escape: a backslash before the byte \\xc3"},
        {"Sum(\"\\q\")", "unknown escape \\q"},
        {"Sum(" + digits + ".5.5)", "not a number, or out of range: " + digits.substr(0, 64) + ellipsis + " (1500004 bytes)"},
        {"Sum(x" + digits + "-1)", "not a variable name: x" + digits.substr(0, 63) + ellipsis + " (1500003 bytes)"},
        {"S" + digits, "expected '(' after S" + digits.substr(0, 63) + ellipsis + " (1500001 bytes)"},
        // The byte that stops the parse: printable ones quoted, others escaped, a character whole.
        {"Sum(1)\r\x1a", "unexpected \\x1a after the call"},
        {"Sum(1) x", "unexpected 'x' after the call"},
        {"Sum(1) \xc3\xa9", "unexpected \\xc3\\xa9 after the call"},
        {"\x1a", "expected a call such as Name(...) or var = Name(...), not \\x1a"},
        {"x = 3()", "expected the name of an export after '=', not '3'"},
        {"Sum(1 2)", "expected ',' or ')', not '2'"},
        {"Sum(1", "expected ',' or ')'"},
        // A hex number without its exponent: say what it lacks.
        {"Sum(0x10)", "a hexadecimal number needs its p exponent: 0x10p0"},
        {"Sum(-0x1.8)", "a hexadecimal number needs its p exponent: -0x1.8p0"},
        {"Sum(0x)", "not a number, or out of range: 0x"},
        {"Sum(0xnan)", "not a number, or out of range: 0xnan"},
    };
    for (const Case& c : cases) {
        const ParsedLine parsed = parse_call_line(c.line);
        ASSERT_TRUE(parsed.error) << c.line.substr(0, 80);
        EXPECT_EQ(parsed.error->message, c.message);
    }
}

// The echo of a call holds no control byte and reads back as the same call.
TEST(CallParser, WrittenFormReadsBackAsTheSameCall) {
    const char* lines[] = {
        "x=F(\"\x1b]0;T\x07\",\"\\x1b\\r\")",
        "F( \"\\\\\\\"\\t\xc3\xa9\x7f\" , bits:0x0001 ,-0x1.8p3, y )  # note",
        "F(\"\", 1e-300, -inf, NaN, \"#\")",
    };
    for (const char* line : lines) {
        const ParsedLine first = parse_call_line(line);
        ASSERT_TRUE(first.call) << line;
        const std::string& written = first.call->written;
        for (char c : written) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << written;
        const ParsedLine again = parse_call_line(written);
        ASSERT_TRUE(again.call) << written;
        EXPECT_EQ(again.call->written, written);
        EXPECT_EQ(again.call->target, first.call->target);
        ASSERT_EQ(again.call->arguments.size(), first.call->arguments.size());
        for (std::size_t i = 0; i < first.call->arguments.size(); ++i) {
            const CallArgument& a = first.call->arguments[i];
            const CallArgument& b = again.call->arguments[i];
            EXPECT_EQ(a.kind, b.kind) << written;
            EXPECT_EQ(a.text, b.text) << written;
            EXPECT_EQ(bits_of(a.number), bits_of(b.number)) << written;
        }
    }
}

// Console input arrives in UTF-16, in reads of any size; modhost reads it as UTF-8.
TEST(ConsoleInput, TypedTextBecomesUtf8) {
    struct Case { std::vector<std::u16string> reads; bool more; std::string out; };
    const Case cases[] = {
        {{u"Sum(1)\r\n"}, true, "Sum(1)\r\n"},
        {{u"F(\"\u0141\u00f3d\u017a\", \"\u00e9\")\r\n"}, true, "F(\"\xc5\x81\xc3\xb3" "d\xc5\xba\", \"\xc3\xa9\")\r\n"},
        {{u"\u65e5\u672c"}, true, "\xe6\x97\xa5\xe6\x9c\xac"},
        {{u"\U0001F600"}, true, "\xf0\x9f\x98\x80"},                // a surrogate pair
        {{u"a\xd83d", u"\xde00" u"b"}, true, "a\xf0\x9f\x98\x80" "b"},  // split between two reads
        {{u"\xde00x"}, true, "\xef\xbf\xbdx"},                        // a lone low surrogate
        {{u"\xd83dx"}, true, "\xef\xbf\xbdx"},                        // a high one without its pair
        {{u"\x1a\r\n"}, false, ""},                                     // Ctrl+Z then Enter
        {{u"ab\x1a\r\n"}, false, "ab"},                                 // the text before it stays
        {{u"a\xd83d", u"\x1a"}, false, "a\xef\xbf\xbd"},
        {{u"a\r\n", u"\x1a", u"b\r\n"}, false, "a\r\n"},              // nothing read after it
    };
    for (const Case& c : cases) {
        ConsoleInput input;
        std::string out;
        bool more = true;
        for (const std::u16string& read : c.reads) {
            if (more) more = input.append(read, out);
        }
        EXPECT_EQ(more, c.more) << c.out;
        EXPECT_EQ(out, c.out);
    }
    // A high surrogate left at the end of the input.
    ConsoleInput input;
    std::string out;
    EXPECT_TRUE(input.append(u"a\xd83d", out));
    input.finish(out);
    EXPECT_EQ(out, "a\xef\xbf\xbd");
}

}  // namespace
