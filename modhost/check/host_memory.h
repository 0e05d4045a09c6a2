// Memory and threads as hosts hand them to a module: argument texts in pages of their own, read-only
// while the module reads them and given back as soon as the call returns; a thread with a host's
// small stack.
#pragma once

#include <cstddef>
#include <string>

namespace check {

// A text in pages of its own, mapped read-only: an export that writes into it faults at once.
class PagedText {
public:
    explicit PagedText(const std::string& text);
    ~PagedText() { release(); }
    PagedText(const PagedText&) = delete;
    PagedText& operator=(const PagedText&) = delete;

    // The text, or null where the pages could not be mapped.
    const char* get() const { return pages_; }
    // Whether `address` lies in its pages (a result that points into the argument).
    bool contains(const void* address) const;
    // As a host that is done with the argument: the pages unmapped.
    void release();

private:
    char* pages_ = nullptr;
    std::size_t size_ = 0;
};

// The stack a host's thread may have: hosts start theirs with 256 KiB to 1 MiB.
constexpr std::size_t kHostStack = 256 * 1024;

// Runs `body(context)` on a new thread whose stack is `stack` bytes, and waits for it; false if no
// such thread could be started.
bool run_on_stack(std::size_t stack, void (*body)(void*), void* context);

}  // namespace check
