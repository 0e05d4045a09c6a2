// A module with exports that the kit does not know, for modhost's --sig.
#include <cstring>

#include "dblkit.h"

DBLKIT_API const char* DBLKIT_CALL Concat(const char* a, const char* b) {
    static char joined[256];
    joined[0] = '\0';
    std::strncat(joined, a, 100);
    std::strncat(joined, b, 100);
    return joined;
}

// Tells each argument's place and kind apart: a + 10·len(b) + 100·c + 1000·len(d).
DBLKIT_API double DBLKIT_CALL Mix(double a, const char* b, double c, const char* d) {
    return a + 10.0 * static_cast<double>(std::strlen(b)) + 100.0 * c + 1000.0 * static_cast<double>(std::strlen(d));
}

// A text result that is a null pointer, and a test for one coming back.
DBLKIT_API const char* DBLKIT_CALL Nothing() { return nullptr; }
DBLKIT_API double DBLKIT_CALL IsNull(const char* text) { return text == nullptr ? 1.0 : 0.0; }
