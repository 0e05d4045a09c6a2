// Modules whose every result is right, built once for each fault that only an analyzer finds
// (tests/CMakeLists.txt defines one KIT_FAULT_* per build, with debug information, so that a
// finding names the line). What each must give is in check_analyzers_test.cpp:
//
//   UNINIT           SampleFunctionNumbers compares its arguments with the last call's, kept in a
//                    block that nothing wrote before the first call (Memcheck)
//   OVERRUN          SampleFunctionCharArrays allocates the joined text without room for its NUL,
//                    and writes it a byte past the block (Memcheck)
//   FREED_READ       SampleFunctionNumbers reads its arguments back from a block it has just freed,
//                    where they still are (Memcheck)
//   MISMATCHED_FREE  a text result made with new[] is released with delete, not delete[] (Memcheck)
//   KEPT_TABLE       a table allocated at the first call is never freed, and outlives the unload
//                    (Memcheck)
//   RACY_TEXT        TextLength copies its text into one module-wide buffer, which calls from two
//                    threads write at once (Helgrind, with --threads; its only export)
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dblkit.h"

DBLKIT_NUMTEXT_EXPORTS(DBLKIT_DECLARE)
#if defined(KIT_FAULT_RACY_TEXT)
DBLKIT_API double DBLKIT_CALL TextLength(const char* text);

// The last text given (external linkage, so that the compiler keeps the writes).
char kit_last_text[64];

DBLKIT_API double DBLKIT_CALL TextLength(const char* text) {
    if (text == nullptr) return 0.0;
    std::strncpy(kit_last_text, text, sizeof kit_last_text - 1);
    return static_cast<double>(std::strlen(text));
}
#endif

namespace {

// The last text result, kept until the next call, and released at unload.
char* last_text = nullptr;

#if defined(KIT_FAULT_UNINIT)
struct Memo {
    std::uint64_t a, b;
    double product;
};
Memo* memo = nullptr;
#endif

#if defined(KIT_FAULT_KEPT_TABLE)
const double* powers = nullptr;  // 2^0 ... 2^31
#endif

struct AtUnload {
    ~AtUnload() {
        delete[] last_text;
#if defined(KIT_FAULT_UNINIT)
        std::free(memo);
#endif
    }
} at_unload;

#if defined(KIT_FAULT_FREED_READ)
// The values lie past the first 16 bytes, which the allocator's list of freed blocks writes.
struct Term {
    Term* next;
    char label[8];
    double a, b;
};
// Through a pointer, as a module with a deallocator of its choice calls it.
void (*volatile release)(void*) = std::free;
#endif

}  // namespace

#if !defined(KIT_FAULT_RACY_TEXT)
DBLKIT_API double DBLKIT_CALL SampleFunctionNumbers(double a, double b) {
#if defined(KIT_FAULT_UNINIT)
    if (memo == nullptr) memo = static_cast<Memo*>(std::malloc(sizeof(Memo)));
    if (memo == nullptr) return a * b;
    // Bit for bit, so that -0 is not taken for 0.
    if (memo->a == std::bit_cast<std::uint64_t>(a) && memo->b == std::bit_cast<std::uint64_t>(b)) return memo->product;
    *memo = {std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b), a * b};
    return memo->product;
#elif defined(KIT_FAULT_FREED_READ)
    Term* term = static_cast<Term*>(std::malloc(sizeof(Term)));
    if (term == nullptr) return a * b;
    *term = {nullptr, "product", a, b};
    release(term);
    return term->a * term->b;  // read after the release, as code that keeps a pointer too long does
#elif defined(KIT_FAULT_KEPT_TABLE)
    if (powers == nullptr) {
        double* table = static_cast<double*>(std::malloc(32 * sizeof(double)));
        if (table == nullptr) return a * b;
        for (int i = 0; i < 32; ++i) table[i] = std::ldexp(1.0, i);
        powers = table;
    }
    return a * b * powers[0];
#else
    return a * b;
#endif
}

DBLKIT_API const char* DBLKIT_CALL SampleFunctionCharArrays(const char* a, const char* b) {
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
    const std::size_t la = std::strlen(a), lb = std::strlen(b);
#if defined(KIT_FAULT_OVERRUN)
    // The NUL lands a byte past the block, in the allocator's slack, where only Memcheck sees it:
    // a length that fills its chunk to the last byte (glibc: 16k + 8 bytes on 64-bit systems,
    // 8k + 4 on 32-bit; a mapped chunk, a page less 2 words) gets its byte, or the write would
    // break the next chunk's header and the process would end without an analyzer.
    const std::size_t n = la + lb, word = sizeof(std::size_t);
    const bool fills = (n + word) % (2 * word) == 0 || (n + 2 * word) % 4096 == 0;
    char* joined = new (std::nothrow) char[fills ? n + 1 : n];
#else
    char* joined = new (std::nothrow) char[la + lb + 1];
#endif
    if (joined == nullptr) return nullptr;
    std::memcpy(joined, a, la);  // before the last result is released: a may point into it
    std::memcpy(joined + la, b, lb);
    joined[la + lb] = '\0';
#if defined(KIT_FAULT_MISMATCHED_FREE)
    delete last_text;
#else
    delete[] last_text;
#endif
    last_text = joined;
    return joined;
}
#endif
