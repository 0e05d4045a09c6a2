// Replaces the global allocation functions of the whole process. The test executable exports
// them, so the modules' allocations reach them too. They can fail on demand, count, and (on
// 32-bit builds) place objects in memory mapped at or above 2^31.
#include "alloc_hook.h"

#include <cstdlib>
#include <new>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace {

long g_allowed = -1;  // allocations that may still succeed; -1: no limit
long g_count = 0;
std::uintptr_t g_high_next = 0, g_high_end = 0, g_high_begin = 0;

[[maybe_unused]] void* allocate(std::size_t size) {
    ++g_count;
    if (g_allowed == 0) return nullptr;
    if (g_allowed > 0) --g_allowed;
    if (g_high_next != 0) {
        const std::size_t rounded = (size + 15) & ~std::size_t{15};
        if (g_high_end - g_high_next >= rounded) {
            void* p = reinterpret_cast<void*>(g_high_next);
            g_high_next += rounded;
            return p;
        }
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

[[maybe_unused]] void release(void* p) {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    if (address >= g_high_begin && address < g_high_end) return;  // the arena is never reused
    std::free(p);
}

}  // namespace

namespace alloc_hook {

void fail_after(long allowed) { g_allowed = allowed; }
void succeed() { g_allowed = -1; }
long count() { return g_count; }

bool place_high(std::uintptr_t address) {
#if defined(_WIN32)
    (void)address;
    return false;
#else
    // One arena, mapped on first use and kept: its memory is never handed back or reused.
    constexpr std::uintptr_t begin = 0x80000000u, end = 0xb0000000u;
    if (sizeof(void*) != 4 || address < begin || address >= end) return false;
    if (g_high_begin == 0) {
        void* arena = mmap(reinterpret_cast<void*>(begin), end - begin, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (arena != reinterpret_cast<void*>(begin)) return false;
        g_high_begin = begin;
        g_high_end = end;
    }
    g_high_next = address;
    return true;
#endif
}

void place_normally() { g_high_next = 0; }

}  // namespace alloc_hook

// Under a sanitizer, its allocator owns operator new: the tests that need this hook skip there.
#if !defined(KIT_SANITIZE_address) && !defined(KIT_SANITIZE_thread)
void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
#endif
