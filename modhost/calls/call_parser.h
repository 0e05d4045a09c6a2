// The call language of modhost, one call a line:
//
//   [var =] Name(arg, ...)        # a comment
//
// An argument is a number (decimal; hexadecimal such as 0x1p-1074 or 0x10, of hex digits, a point
// and an exponent, never a word such as 0xnan; nan, inf, -inf), a double given by its bit pattern
// (bits:0x7ff8000080000000), a double-quoted text with C escapes (\n \t \r \\ \" \xHH), null
// (a text argument that is a null pointer), or a variable set by an earlier line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CallArgument {
    enum class Kind { Number, Text, Null, Variable };  // Null: a null text
    Kind kind = Kind::Number;
    double number = 0.0;
    std::string text;     // the text itself, or the variable's name
    std::string written;  // how it reads back: the token as written, or the text quoted
    int column = 0;       // 1-based
};

struct Call {
    std::string target;  // the variable that receives the result, or empty
    std::string name;
    int name_column = 0;
    std::vector<CallArgument> arguments;
    int close_column = 0;  // where ')' stands
    std::string written;   // the call in a form that reads back as the same call, texts quoted
};

struct ParseError {
    int column = 0;  // 1-based
    std::string message;
};

struct ParsedLine {
    std::optional<Call> call;  // empty for a blank or comment line, or on error
    std::optional<ParseError> error;
};

ParsedLine parse_call_line(std::string_view line);

// Reads a number as an argument would be read; false if `text` is not one whole number.
bool parse_number(std::string_view text, double& value);

// A text as a quoted literal that the parser reads back as the same bytes. Only printable ASCII
// stands as itself, so the result never carries a control byte to a terminal.
std::string quote_text(std::string_view text);

// How much of one piece of input a message shows: longer input is cut (its start, then
// "… (N bytes)"), so a huge malformed token does not fill the terminal.
constexpr std::size_t kShownInputBytes = 64;
constexpr std::size_t kShownPathBytes = 1024;

// Input as messages show it, written as the echo writes a text but without the quotes: printable
// ASCII stands as itself and every other byte as \xHH, so no control byte reaches a terminal.
std::string shown_input(std::string_view input, std::size_t limit = kShownInputBytes);

// A path, or a loader's message that names one, as messages show it: as shown_input, except that
// well-formed UTF-8 characters from U+00A0 up stand as themselves, so a folder named in any script
// reads as it is. Control characters (C0, DEL, C1) and malformed bytes are still \xHH.
std::string shown_path(std::string_view path, std::size_t limit = kShownPathBytes);
