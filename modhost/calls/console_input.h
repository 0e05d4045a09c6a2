// Text typed at a Windows console, as modhost reads it: the console hands over UTF-16
// (ReadConsoleW), whatever its code page, and modhost works in UTF-8. Plain code, so that it is
// tested on every platform; only the console itself is Windows'.
#pragma once

#include <string>
#include <string_view>

class ConsoleInput {
public:
    // Appends `units`, one read's worth, to `out` as UTF-8. A surrogate pair split between two
    // reads is joined; a lone surrogate becomes U+FFFD. Returns false once a Ctrl+Z (U+001A) has
    // ended the input, as it does at a console: the text before it is kept, the rest dropped.
    bool append(std::u16string_view units, std::string& out);

    // At the end of the input: a high surrogate still waiting for its pair becomes U+FFFD.
    void finish(std::string& out);

private:
    char16_t high_ = 0;  // a high surrogate read last, or 0
};
