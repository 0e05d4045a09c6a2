// numtext against plain concatenation: random texts, and arguments that point into the previous
// result at any offset. The module is loaded afresh for every input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = HostModule::beside_executable("numtext");
    HostModule module;
    NumtextExports numtext;
    if (!module.open(path) || !numtext.bind(module)) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), module.error().c_str());
        std::abort();
    }
    // The input is a series of steps: a control byte, then a length byte and that many text bytes.
    // Bits 0-1 of the control byte choose where a comes from, bits 2-3 where b comes from: a new
    // text, the previous result at an offset (next byte), or a null pointer.
    const char* previous = numtext.SampleFunctionCharArrays("", "");
    std::string previous_copy;
    std::size_t at = 0;
    auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    std::string texts[2];
    while (at < size) {
        const std::uint8_t control = byte();
        const char* args[2];
        std::string expected;
        for (int i = 0; i < 2; ++i) {
            int source = (control >> (2 * i)) & 3;
            if (source == 1 && previous_copy.size() > (1u << 16)) source = 0;  // texts double otherwise
            if (source == 0 || source == 3) {
                const std::size_t length = std::min<std::size_t>(byte(), size - at);
                texts[i].assign(reinterpret_cast<const char*>(data + at), length);
                at += length;
                texts[i] = texts[i].c_str();  // up to the first NUL, as the module reads it
                args[i] = texts[i].c_str();
                expected += texts[i];
            } else if (source == 1) {
                const std::size_t offset = (std::size_t{byte()} << 8 | byte()) % (previous_copy.size() + 1);
                args[i] = previous + offset;
                expected += previous_copy.substr(offset);
            } else {
                args[i] = nullptr;  // read as the empty text
            }
        }
        const char* result = numtext.SampleFunctionCharArrays(args[0], args[1]);
        if (result == nullptr || expected != result) {
            std::fprintf(stderr, "numtext gave %zu bytes, expected %zu\n", result ? std::strlen(result) : 0, expected.size());
            std::abort();
        }
        previous = result;
        previous_copy = expected;
        if (control & 0x80) numtext.SampleFunctionNumbers(1.0, 2.0);  // must leave the text alone
        if (previous_copy != previous) std::abort();
    }
    return 0;
}
