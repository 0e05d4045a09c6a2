// The C library's random sequence (rand): its next values, read from a copy of its state, so
// that this process's sequence does not move (glibc). On Windows the C runtime keeps it per
// thread and has no way to read it without drawing from it: it is not read there.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "state/parts.h"

namespace check::state {

#if defined(__GLIBC__)
namespace {

constexpr int kValues = 3;

// rand() draws from the state that setstate() names. glibc keeps a state's type and position in
// its first word (type + 5 * position) whenever it switches away from it, and the type gives the
// state's size: a copy is switched to, drawn from, and the process's own switched back to.
bool draw_from_copy(int (&values)[kValues]) {
    alignas(std::int32_t) static char scratch[128], copy[256];
    char* const own = initstate(1, scratch, sizeof scratch);  // its type and position saved in it
    if (own == nullptr) return false;
    std::int32_t word = 0;
    std::memcpy(&word, own, sizeof word);
    static const std::size_t kBytes[] = {8, 32, 64, 128, 256};  // by type: the first word and the state
    const std::size_t bytes = word >= 0 ? kBytes[word % 5] : 0;
    const bool copied = bytes > 0;
    if (copied) {
        std::memcpy(copy, own, bytes);
        setstate(copy);
        for (int& value : values) value = std::rand();
    }
    setstate(own);
    return copied;
}

}  // namespace
#endif

void add_random_sequence(ProcessState& state) {
#if defined(__GLIBC__)
    int values[kValues] = {};
    char text[64] = "unknown";
    if (draw_from_copy(values)) std::snprintf(text, sizeof text, "next %d, %d, %d", values[0], values[1], values[2]);
    state.add("the C library's random sequence (rand)", text);
#else
    (void)state;
#endif
}

}  // namespace check::state
