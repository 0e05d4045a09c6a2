// A module written with typed exports: one of each kind of parameter and result, failures, and a
// handle kind. check_typed_test.cpp loads it by path and calls it as a host does.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "typed.h"

namespace {

struct Counter {
    double count;
    double sum;
};

}  // namespace

DBLKIT_HANDLE_KIND(Counter, counter)

namespace {

double twice(double x) { return 2 * x; }
bool both(bool a, bool b) { return a && b; }
int as_int(int x) { return x; }
std::uint8_t as_byte(std::uint8_t x) { return x; }
double as_i64(std::int64_t x) { return static_cast<double>(x); }  // the argument rule alone
std::int64_t big(int shift) {  // 2^shift + 1: odd, so past 2^53 no double holds it
    if (shift < 0 || shift > 62) throw std::out_of_range("a shift of 0 to 62");
    return (std::int64_t{1} << shift) + 1;
}
std::string greet(std::string_view name) { return "hello, " + std::string(name); }
std::string upper(std::string text) {
    for (char& c : text) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return text;
}
double length_or_null(const char* text) { return text == nullptr ? -1.0 : static_cast<double>(std::strlen(text)); }
const char* literal(double which) { return which == 0.0 ? "zero" : nullptr; }
std::string number_text(double x) {
    char text[64];
    std::snprintf(text, sizeof text, "value %.17g", x);
    return text;
}
// A view into its argument: passed its own last result, the export must still copy it whole.
std::string_view first_word(std::string_view text) { return text.substr(0, text.find(' ')); }
double fails(double x) {
    if (x > 0) throw std::runtime_error("asked to fail");
    return x;
}
double throws_other() { throw 7; }
void nothing(double) {}

dblkit::Handle<Counter> counter_new() { return dblkit::make(Counter{}); }
double counter_add(dblkit::Handle<Counter> c, double x) {
    if (!c.update([x](Counter& object) noexcept {
            object.count += 1;
            object.sum += x;
        })) {
        throw std::runtime_error("ended meanwhile");
    }
    return c->count;
}
std::string counter_text(dblkit::Handle<Counter> c) { return number_text(c->count) + " " + number_text(c->sum); }
double counter_free(dblkit::Ends<Counter> c) { return c->count; }

}  // namespace

DBLKIT_TYPED(TypedTwice, twice, 1, "Twice x.")
DBLKIT_TYPED(TypedBoth, both, 2)
DBLKIT_TYPED(TypedInt, as_int, 1)
DBLKIT_TYPED(TypedByte, as_byte, 1)
DBLKIT_TYPED(TypedI64, as_i64, 1)
DBLKIT_TYPED(TypedBig, big, 1)
DBLKIT_TYPED(TypedGreet, greet, 1, "Greets a name.")
DBLKIT_TYPED(TypedUpper, upper, 1)
DBLKIT_TYPED(TypedLength, length_or_null, 1)
DBLKIT_TYPED(TypedLiteral, literal, 1)
DBLKIT_TYPED(TypedNumberText, number_text, 1)
DBLKIT_TYPED(TypedFirstWord, first_word, 1)
DBLKIT_TYPED(TypedFails, fails, 1)
DBLKIT_TYPED(TypedThrowsOther, throws_other, 0)
DBLKIT_TYPED(TypedNothing, nothing, 1)
DBLKIT_TYPED(CounterNew, counter_new, 0, "Makes a counter.")
DBLKIT_TYPED(CounterAdd, counter_add, 2)
DBLKIT_TYPED(CounterText, counter_text, 1)
DBLKIT_TYPED(CounterFree, counter_free, 1, "Ends a counter; gives its count.")
DBLKIT_DESCRIBED_MODULE()
