// numtext: a number result (a product) and a text result (a concatenation) for a host.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "dblkit.h"

DBLKIT_NUMTEXT_EXPORTS(DBLKIT_DECLARE)

namespace {

// The kept result: NUL-terminated bytes owned by the module, released at unload. Until the first
// result it has no storage and reads as the empty text.
//
// Its destructor is trivial and a separate object releases it: a host's exit handler registered
// before the load runs after the module's static objects are destroyed, and may still call. It
// must then find neither a freed block (to free again, or read) nor an object whose life has
// ended: the text stays a valid empty one, and keeps nothing more (a block made then would never
// be freed).
class KeptText {
public:
    constexpr KeptText() = default;
    KeptText(const KeptText&) = delete;
    KeptText& operator=(const KeptText&) = delete;

    const char* c_str() const { return chars_ ? chars_ : ""; }
    bool released() const { return released_; }

    // Takes ownership of a finished text; the old storage goes only now, so the new text may
    // have been built from it.
    void replace(char* chars) {
        ::operator delete(chars_);
        chars_ = chars;
    }
    void release() {
        replace(nullptr);
        released_ = true;
    }

private:
    char* chars_ = nullptr;
    bool released_ = false;
};

constinit KeptText ResultText;

struct ReleaseAtUnload {
    ~ReleaseAtUnload() { ResultText.release(); }
} release_at_unload;

}  // namespace

DBLKIT_API double DBLKIT_CALL SampleFunctionNumbers(double a, double b) {
    return a * b;
}

// Both lengths are taken and the whole result is built before ResultText changes: an argument may
// point into the previous result. If memory runs out, the previous result stays as it was and is
// returned again. A null argument reads as the empty text. Called after the release at unload (from
// a host's exit handler), it keeps nothing and returns the empty text.
DBLKIT_API const char* DBLKIT_CALL SampleFunctionCharArrays(const char* a, const char* b) {
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
    // The sum of the lengths can wrap on a 32-bit build: a text of over 2 GiB passed twice, or two
    // texts that overlap, are counted twice. A result that cannot be sized is treated as memory
    // running out. Compilers assume that no text is longer than PTRDIFF_MAX and would drop the
    // test as impossible; a host's mapping can be longer, so the lengths pass through a volatile.
    volatile std::size_t measured_a = std::strlen(a), measured_b = std::strlen(b);
    const std::size_t length_a = measured_a, length_b = measured_b;
    if (ResultText.released() || length_b >= SIZE_MAX - length_a) return ResultText.c_str();
    char* chars = static_cast<char*>(::operator new(length_a + length_b + 1, std::nothrow));
    if (chars == nullptr) return ResultText.c_str();
    std::memcpy(chars, a, length_a);
    std::memcpy(chars + length_a, b, length_b);
    chars[length_a + length_b] = '\0';
    ResultText.replace(chars);
    return ResultText.c_str();
}
