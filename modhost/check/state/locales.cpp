// The locales: the C library's (setlocale) and the C++ global one (std::locale), which a module
// can change apart: std::locale::global() with an unnamed locale leaves the C one as it was.
#include <clocale>
#include <locale>
#include <string>

#include "state/parts.h"

namespace check::state {

void add_locales(ProcessState& state) {
    const char* c = std::setlocale(LC_ALL, nullptr);
    state.add("the C locale", c ? quoted(c) : "unknown");
    std::string name;
    try {
        name = std::locale().name();  // "*" for a locale made in code, which has no name
    } catch (...) {
        name = "unknown";
    }
    state.add("the C++ global locale", quoted(name));
}

}  // namespace check::state
