// A module as an earlier kit's dblkit_add_module built it: its exports listed by name alone
// (EXPORTS Twice Greet), without the signatures that would let the checker call them. It keeps
// the export rule; the check names both as not checked, and passes.
#include <cstdio>

#include "dblkit.h"

DBLKIT_API double DBLKIT_CALL Twice(double x);
DBLKIT_API const char* DBLKIT_CALL Greet(const char* name);

namespace {
thread_local char greeting[64];  // of fixed size: no destructor keeps the module loaded
}

DBLKIT_API double DBLKIT_CALL Twice(double x) { return 2.0 * x; }

DBLKIT_API const char* DBLKIT_CALL Greet(const char* name) {
    std::snprintf(greeting, sizeof greeting, "hello, %.40s", name == nullptr ? "" : name);
    return greeting;
}
