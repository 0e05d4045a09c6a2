// A module that breaks the export rule in one way, chosen by RULE_<case> (tests/export_rule/CMakeLists.txt).
#include "dblkit.h"

DBLKIT_API double DBLKIT_CALL Listed(double x) { return x; }

#if defined(RULE_UNDECLARED)
// Listed in EXPORTS, but without DBLKIT_API.
extern "C" double DBLKIT_CALL Undeclared(double x) { return x + 1.0; }
#elif defined(RULE_UNLISTED)
// Declared with DBLKIT_API, but not listed in EXPORTS.
DBLKIT_API double DBLKIT_CALL Unlisted(double x) { return x + 2.0; }
#elif defined(RULE_MANGLED) || defined(RULE_MANGLED_UNLISTED)
// Exported without extern "C", so under its C++ name (_Z7Mangledd); listed so, or not listed.
DBLKIT_EXPORT double DBLKIT_CALL Mangled(double x) { return x + 3.0; }
#endif
