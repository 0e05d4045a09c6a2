// A module of objects that own resources, kept in an OwnedRegistry (owned_registry_test.cpp).
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "owned_registry.h"
#include "owned_probe.h"

// Keeps Resource objects in an OwnedRegistry and gives them to a host through double-valued
// exports: OwnedNew creates one, OwnedUse and OwnedHold look one up and check its block before and
// after, OwnedFree removes its handle, and OwnedCount reads the shared counters. Each Resource
// fills a heap block with kAlive and its destructor overwrites it with kDead, so a use that
// overlaps destruction reads a spoiled block and counts a fault. OwnedHold waits inside its use
// until OwnedOpen sets the shared ticket to at least its own, which lets a caller order a free
// against live uses.
OWNED_PROBE_EXPORTS(DBLKIT_DECLARE)

namespace {

#if defined(_WIN32)
int dup_fd(int fd) { return _dup(fd); }
int close_fd(int fd) { return _close(fd); }
bool write_byte(int fd, char c) { return _write(fd, &c, 1) == 1; }
#else
int dup_fd(int fd) { return dup(fd); }
int close_fd(int fd) { return close(fd); }
bool write_byte(int fd, char c) { return write(fd, &c, 1) == 1; }
#endif

constexpr std::uint64_t kAlive = 0x0123456789abcdefu, kDead = 0xdeaddeaddeaddeadu;
constexpr int kWords = 64;

std::atomic<long> made{0}, destroyed{0}, faults{0}, holding{0};
std::atomic<int> opened{0};

struct Resource {
    // A given of -2 skips dup because it is negative, then frees the block and throws, so no
    // descriptor is left open; any other negative value means no descriptor.
    explicit Resource(int given) : fd(given >= 0 ? dup_fd(given) : -1), words(new std::uint64_t[kWords]) {
        if (given == -2) {
            delete[] words;
            throw std::runtime_error("cannot open");
        }
        for (int i = 0; i < kWords; ++i) words[i] = kAlive;
        made.fetch_add(1, std::memory_order_relaxed);
        note('c');
    }
    ~Resource() {
        // users is raised only inside use(), so a nonzero count here means the destructor ran
        // while a use still held the object.
        if (users.load(std::memory_order_relaxed) != 0) faults.fetch_add(1, std::memory_order_relaxed);
        // Plain writes, which a use's reads race with unless its end is ordered before them.
        for (int i = 0; i < kWords; ++i) words[i] = kDead;
        destroyed.fetch_add(1, std::memory_order_relaxed);
        note('d');
        if (fd >= 0) close_fd(fd);
        delete[] words;
    }
    Resource(const Resource&) = delete;
    Resource& operator=(const Resource&) = delete;

    void note(char what) const {
        if (fd >= 0 && !write_byte(fd, what)) faults.fetch_add(1, std::memory_order_relaxed);
    }
    // Whether the block reads whole and alive.
    bool intact() const {
        for (int i = 0; i < kWords; ++i) {
            if (words[i] != kAlive) return false;
        }
        return true;
    }

    int fd;
    std::uint64_t* words;
    std::atomic<int> users{0};  // uses inside: the destructor must find none
};

OwnedRegistry<Resource> resources;

// A use: 1 if the object stayed whole throughout, -1 (and a fault counted) if not.
template <class During>
double use(double owned, During during) {
    auto resource = resources.use(owned);
    if (!resource) return 0.0;
    resource->users.fetch_add(1, std::memory_order_relaxed);
    bool whole = resource->intact();
    during();
    whole = resource->intact() && whole;
    resource->users.fetch_sub(1, std::memory_order_relaxed);
    if (!whole) faults.fetch_add(1, std::memory_order_relaxed);
    return whole ? 1.0 : -1.0;
}

}  // namespace

DBLKIT_API double DBLKIT_CALL OwnedNew(double fd) {
    // Maps the double to an int for Resource: 0 up to below 1e9 is truncated to a descriptor (3.7
    // gives 3), exactly -2 is kept to make the constructor throw, and anything else, including NaN
    // and infinities, becomes -1.
    return resources.create(fd >= 0.0 && fd < 1e9 ? static_cast<int>(fd) : fd == -2.0 ? -2 : -1);
}

DBLKIT_API double DBLKIT_CALL OwnedUse(double owned) {
    return use(owned, [] {});
}

DBLKIT_API double DBLKIT_CALL OwnedHold(double owned, double ticket) {
    return use(owned, [ticket] {
        holding.fetch_add(1, std::memory_order_relaxed);
        while (opened.load(std::memory_order_relaxed) < ticket) std::this_thread::yield();
        holding.fetch_sub(1, std::memory_order_relaxed);
    });
}

DBLKIT_API double DBLKIT_CALL OwnedOpen(double ticket) {
    opened.store(ticket >= 0.0 && ticket < 1e9 ? static_cast<int>(ticket) : 0, std::memory_order_relaxed);
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL OwnedFree(double owned) {
    return resources.remove(owned) ? 1.0 : 0.0;
}

DBLKIT_API double DBLKIT_CALL OwnedCount(double which) {
    const std::atomic<long>* counts[] = {&made, &destroyed, &faults, &holding};
    // which indexes made, destroyed, faults, holding in that order; out of range or NaN gives 0.0.
    return which >= 0.0 && which < 4.0 ? static_cast<double>(counts[static_cast<int>(which)]->load()) : 0.0;
}
