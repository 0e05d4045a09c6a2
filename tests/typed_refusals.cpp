// What DBLKIT_TYPED refuses at compile time, a case a define (tests/CMakeLists.txt compiles each
// and expects its message); with no define, every accepted type, which must compile.
#include <cstdint>
#include <string>
#include <string_view>

#include "typed.h"

// Made a handle kind by DBLKIT_HANDLE_KIND below, so the accepted functions can take Handle<Kept>
// and Ends<Kept>.
struct Kept {
    double value;
};
// Has the same shape as Kept but is never given to DBLKIT_HANDLE_KIND; only the undeclared-kind
// case uses it.
struct NotAKind {
    double value;
};
DBLKIT_HANDLE_KIND(Kept, kept)

namespace {
// The accepted argument types side by side: double, std::int32_t, bool and std::string_view.
double all(double a, std::int32_t b, bool c, std::string_view d) { return a + b + c + static_cast<double>(d.size()); }
std::string texts(const std::string& a, const char* b) { return a + (b ? b : ""); }
void on_kept(dblkit::Handle<Kept>, std::uint64_t) {}
dblkit::Handle<Kept> make_kept() { return dblkit::make(Kept{}); }
double end_kept(dblkit::Ends<Kept> k) { return k->value; }
}  // namespace
// Each count equals its function's parameter count, such as 4 for all; the wrong-count case below
// gives 1 for a function of two.
DBLKIT_TYPED(All, all, 4)
DBLKIT_TYPED(Texts, texts, 2)
DBLKIT_TYPED(OnKept, on_kept, 2)
DBLKIT_TYPED(MakeKept, make_kept, 0)
DBLKIT_TYPED(EndKept, end_kept, 1)

#if defined(KIT_REFUSE_FLOAT)
float half(float x) { return x / 2; }
DBLKIT_TYPED(Half, half, 1)
#elif defined(KIT_REFUSE_POINTER)
double first(const double* x) { return *x; }
DBLKIT_TYPED(First, first, 1)
#elif defined(KIT_REFUSE_UNDECLARED_KIND)
double read_it(dblkit::Handle<NotAKind> h) { return h->value; }
DBLKIT_TYPED(Read, read_it, 1)
#elif defined(KIT_REFUSE_HANDLE_SECOND)
double second(double x, dblkit::Handle<Kept> h) { return x + h->value; }
// Refused: the handle stands second, after a double, where on_kept above takes its handle first.
DBLKIT_TYPED(Second, second, 2)
#elif defined(KIT_REFUSE_WRONG_COUNT)
double two(double a, double b) { return a + b; }
DBLKIT_TYPED(Two, two, 1)
#elif defined(KIT_REFUSE_TWO_LINES)
double doc(double x) { return x; }
// Passes a fourth argument, a text holding a line break.
DBLKIT_TYPED(Doc, doc, 1, "first line\nsecond line")
#elif defined(KIT_REFUSE_ENDS_RESULT)
dblkit::Ends<Kept> give_end() { return {}; }
// Ends<Kept> as a result, where end_kept above takes it only as an argument.
DBLKIT_TYPED(GiveEnd, give_end, 0)
#elif defined(KIT_REFUSE_INT128)  // compiled with -std=gnu++20, where __int128 is an integral type
__int128 wide(double x) { return static_cast<__int128>(x) << 64; }
DBLKIT_TYPED(Wide, wide, 1)
#elif defined(KIT_REFUSE_UINT128)
double narrow(unsigned __int128 x) { return static_cast<double>(x); }
DBLKIT_TYPED(Narrow, narrow, 1)
#elif defined(KIT_REFUSE_THROWING_DEFAULT)
struct Picky {
    double value;
    // A constructor of its own that is not declared noexcept.
    Picky() : value(0) {}  // may throw, as far as the compiler knows
};
DBLKIT_HANDLE_KIND(Picky, picky)
double picky_get(dblkit::Handle<Picky> p) { return p->value; }
DBLKIT_TYPED(PickyGet, picky_get, 1)
#elif defined(KIT_REFUSE_STRING_WITHOUT_EXCEPTIONS)  // compiled with -fno-exceptions
double size_of(std::string text) { return static_cast<double>(text.size()); }
DBLKIT_TYPED(SizeOf, size_of, 1)
#elif defined(KIT_REFUSE_THROWING_UPDATE)
double bump(dblkit::Handle<Kept> h) { return h.update([](Kept& k) { k.value += 1; }) ? 1.0 : 0.0; }
// update is given a lambda that is not declared noexcept.
DBLKIT_TYPED(Bump, bump, 1)
#endif

DBLKIT_DESCRIBED_MODULE()
