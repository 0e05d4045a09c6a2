// The call language of modhost, one call a line:
//
//   [var =] Name(arg, ...)        # a comment
//
// An argument is a number (decimal, hexadecimal float such as 0x1p-1074, nan, inf, -inf), a double
// given by its bit pattern (bits:0x7ff8000080000000), a double-quoted text with C escapes
// (\n \t \r \\ \" \xHH), or a variable set by an earlier line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CallArgument {
    enum class Kind { Number, Text, Variable };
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
