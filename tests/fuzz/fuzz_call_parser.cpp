// modhost's call parser on any line: it must never crash or read outside the line, and what it
// accepts must hold together.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "call_parser.h"

namespace {
// Shown input reaches a terminal: no C0 control, DEL or C1 control (U+0080..U+009F in UTF-8).
// The one non-ASCII text a message adds of its own is the cut's "…".
void check_shown(const std::string& text, std::size_t most) {
    if (text.size() > most) std::abort();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) std::abort();
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);  // no NUL after it
    const ParsedLine parsed = parse_call_line(line);
    if (parsed.call && parsed.error) std::abort();
    if (parsed.error && (parsed.error->column < 1 || static_cast<std::size_t>(parsed.error->column) > size + 1)) std::abort();
    // Every byte escaped takes four: the limit bounds what a message shows of any input.
    check_shown(shown_input(line), 4 * kShownInputBytes + 32);
    check_shown(shown_path(line), 4 * kShownPathBytes + 32);
    if (parsed.error) {
        const std::string& message = parsed.error->message;
        check_shown(message, 4 * kShownInputBytes + 128);
        for (char c : message) {
            if (static_cast<unsigned char>(c) >= 0x80 && message.find("\xe2\x80\xa6 (") == std::string::npos) std::abort();
        }
    }
    if (parsed.call) {
        const Call& call = *parsed.call;
        if (call.name.empty() || call.written.empty()) std::abort();
        for (char c : call.written) {
            if (c < 0x20 || c >= 0x7f) std::abort();  // the echo carries no control byte
        }
        for (const CallArgument& argument : call.arguments) {
            if (argument.column < 1 || static_cast<std::size_t>(argument.column) > size) std::abort();
            if (argument.kind == CallArgument::Kind::Text && argument.text.find('\0') != std::string::npos) std::abort();
        }
        // The echo reads back as the same call.
        const ParsedLine again = parse_call_line(call.written);
        if (!again.call || again.call->written != call.written || again.call->target != call.target ||
            again.call->arguments.size() != call.arguments.size()) {
            std::abort();
        }
        for (std::size_t i = 0; i < call.arguments.size(); ++i) {
            const CallArgument& a = call.arguments[i];
            const CallArgument& b = again.call->arguments[i];
            if (a.kind != b.kind || a.text != b.text ||
                std::bit_cast<std::uint64_t>(a.number) != std::bit_cast<std::uint64_t>(b.number)) {
                std::abort();
            }
        }
    }
    return 0;
}
