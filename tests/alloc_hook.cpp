// Replaces the global allocation functions of the whole process. The test executable exports
// them, so the modules' allocations reach them too. They can fail on demand, count, and place
// objects at chosen addresses.
#include "alloc_hook.h"

#include <cstdlib>
#include <cstring>
#include <new>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace {

long g_allowed = -1;  // allocations that may still succeed; -1: no limit
long g_count = 0, g_live = 0;

// Arenas mapped at chosen addresses: never handed back, never reused.
struct Arena { std::uintptr_t begin = 0, end = 0; };
Arena g_arenas[4];
std::uintptr_t g_next = 0, g_end = 0;  // where placed allocations go; g_next == 0: normally
std::uint64_t g_tag = 0;                // the top byte put on every pointer handed out
std::uint64_t g_fill = 0;               // the pattern new blocks are filled with; 0: none
constexpr std::uint64_t kTopByte = std::uint64_t{0xff} << 56;

const Arena* arena_of(std::uintptr_t address) {
    for (const Arena& a : g_arenas) {
        if (a.begin != 0 && address >= a.begin && address < a.end) return &a;
    }
    return nullptr;
}

[[maybe_unused]] void* allocate(std::size_t size, std::size_t alignment = 16) {
    ++g_count;
    if (g_allowed == 0) return nullptr;
    if (g_allowed > 0) --g_allowed;
    void* p = nullptr;
    if (g_next != 0) {
        const std::uintptr_t at = (g_next + alignment - 1) & ~std::uintptr_t{alignment - 1};
        const std::size_t rounded = (size + 15) & ~std::size_t{15};
        if (at >= g_end || g_end - at < rounded) return nullptr;
        p = reinterpret_cast<void*>(at);
        g_next = at + rounded;
#if !defined(_WIN32)
    } else if (alignment > 16) {
        p = std::aligned_alloc(alignment, (size + alignment - 1) & ~(alignment - 1));
#endif
    } else {
        p = std::malloc(size == 0 ? 1 : size);
    }
    if (p == nullptr) return nullptr;
    if (g_fill != 0) {
        auto* bytes = static_cast<unsigned char*>(p);
        for (std::size_t i = 0; i < size; i += sizeof g_fill) {
            std::memcpy(bytes + i, &g_fill, size - i < sizeof g_fill ? size - i : sizeof g_fill);
        }
    }
    ++g_live;
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) | static_cast<std::uintptr_t>(g_tag));
}

[[maybe_unused]] void release(void* p) {
    if (p == nullptr) return;
    --g_live;
    if (sizeof(void*) == 8) {  // the tag goes before the pointer goes back to the heap
        p = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & static_cast<std::uintptr_t>(~kTopByte));
    }
    if (arena_of(reinterpret_cast<std::uintptr_t>(p)) == nullptr) std::free(p);
}

}  // namespace

namespace alloc_hook {

void fail_after(long allowed) { g_allowed = allowed; }
void succeed() { g_allowed = -1; }
void fill_with(std::uint64_t pattern) { g_fill = pattern; }
long count() { return g_count; }
long live() { return g_live; }

bool place_at(std::uintptr_t address) {
#if defined(_WIN32)
    (void)address;
    return false;
#else
    const Arena* arena = arena_of(address);
    if (arena == nullptr) {
        // 32-bit: one arena over the upper addresses the tests use; 64-bit: 1 MiB around `address`.
        Arena wanted{address & ~std::uintptr_t{0xfffff}, 0};
        wanted.end = wanted.begin + 0x100000;
        if (sizeof(void*) == 4) {
            if (address < 0x80000000u || address >= 0xb0000000u) return false;
            wanted = Arena{0x80000000u, 0xb0000000u};
        }
        Arena* slot = nullptr;
        for (Arena& a : g_arenas) {
            if (a.begin == 0) slot = &a;
        }
        if (slot == nullptr) return false;
        void* mapped = mmap(reinterpret_cast<void*>(wanted.begin), wanted.end - wanted.begin, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (mapped == MAP_FAILED) return false;
        if (mapped != reinterpret_cast<void*>(wanted.begin)) {  // an old kernel took it as a hint
            munmap(mapped, wanted.end - wanted.begin);
            return false;
        }
        *slot = wanted;
        arena = slot;
    }
    g_next = address;
    g_end = arena->end;
    return true;
#endif
}

void place_normally() { g_next = 0; }

bool tag_pointers(unsigned tag) {
#if defined(__aarch64__)
    g_tag = std::uint64_t{tag & 0xffu} << 56;
    return true;
#else
    return tag == 0;
#endif
}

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
#if !defined(_WIN32)  // a DLL keeps its own operator new there: these tests skip
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = allocate(size, static_cast<std::size_t>(alignment))) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
#endif
#endif
