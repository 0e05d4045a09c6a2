// modhost's call parser on any line: it must never crash or read outside the line, and what it
// accepts must hold together.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "call_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);  // no NUL after it
    const ParsedLine parsed = parse_call_line(line);
    if (parsed.call && parsed.error) std::abort();
    if (parsed.error && (parsed.error->column < 1 || static_cast<std::size_t>(parsed.error->column) > size + 1)) std::abort();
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
