// modhost's call parser on any line: it must never crash or read outside the line, and what it
// accepts must hold together.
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
        if (call.name.empty() || call.written.empty() || line.find(call.written) == std::string_view::npos) std::abort();
        for (const CallArgument& argument : call.arguments) {
            if (argument.column < 1 || static_cast<std::size_t>(argument.column) > size) std::abort();
            if (argument.kind == CallArgument::Kind::Text && argument.text.find('\0') != std::string::npos) std::abort();
        }
        // What it accepted once, it accepts again in the same way.
        const ParsedLine again = parse_call_line(call.written);
        if (!again.call || again.call->arguments.size() != call.arguments.size()) std::abort();
    }
    return 0;
}
