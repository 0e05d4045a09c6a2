// Three exports written with typed.h (bench_typed) and the same by hand (bench_by_hand, with
// KIT_BY_HAND), for bench_exports' Typed cases: a double export, a text export kept per thread,
// an export that takes a handle of the registry.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "typed.h"

namespace {
struct Box {
    double value;
    double spare;
};
}  // namespace
DBLKIT_HANDLE_KIND(Box, box)

#if defined(KIT_BY_HAND)
namespace {
GenerationRegistry<Box>& boxes() { return dblkit::Kind<Box>::registry(); }
thread_local char label[32];  // trivially destructible: no destructor keeps the module loaded
}  // namespace
DBLKIT_API double DBLKIT_CALL BenchScale(double a, double b) { return a * b; }
DBLKIT_API const char* DBLKIT_CALL BenchLabel(double n) {
    char* end = std::to_chars(label, label + sizeof label - 1, static_cast<long long>(n)).ptr;
    *end = '\0';
    return label;
}
DBLKIT_API double DBLKIT_CALL BenchBoxNew(double value) {
    const double h = boxes().create();
    return h != 0.0 && boxes().store(h, Box{value, 0.0}) ? h : std::nan("");
}
DBLKIT_API double DBLKIT_CALL BenchBoxValue(double h) {
    Box box;
    return boxes().load(h, box) ? box.value : std::nan("");
}
#else
namespace {
double scale(double a, double b) { return a * b; }
std::string_view label(double n) {
    thread_local char text[32];
    const char* end = std::to_chars(text, text + sizeof text, static_cast<long long>(n)).ptr;
    return {text, static_cast<std::size_t>(end - text)};
}
dblkit::Handle<Box> box_new(double value) { return dblkit::make(Box{value, 0.0}); }
double box_value(dblkit::Handle<Box> box) { return box->value; }
}  // namespace
DBLKIT_TYPED(BenchScale, scale, 2)
DBLKIT_TYPED(BenchLabel, label, 1)
DBLKIT_TYPED(BenchBoxNew, box_new, 1)
DBLKIT_TYPED(BenchBoxValue, box_value, 1)
DBLKIT_DESCRIBED_MODULE()
#endif
