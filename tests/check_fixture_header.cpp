// A described module whose documentation lines hold what a C comment cannot hold as it is
// ("*/"): modhost --header must still write a header that compiles (generated_header.cmake).
#include "typed.h"

namespace {
double ratio(double a, double b) { return a / b; }
double star(double x) { return x; }
}  // namespace

DBLKIT_TYPED(HeaderRatio, ratio, 2, "a */ b, as a C comment would end it, and /* c")
DBLKIT_TYPED(HeaderStar, star, 1, "ends in */")
DBLKIT_DESCRIBED_MODULE()
