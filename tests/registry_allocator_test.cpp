// Which creations from a signal handler call the C library's allocator, and so would wait for ever
// when the handler interrupted malloc on its thread (the allocator's lock held): the ones that the
// guide and the registry's header name (the module's first creation, a thread's first, one that
// adds a block), and no other. This program replaces malloc and its kin (glibc's own functions do
// the work), raises SIGUSR1 inside the next allocation once a case arms it, and counts the
// allocations begun while that one is under way: each would wait for a real allocator's lock.
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <ostream>
#include <cerrno>
#include <thread>
#include <string>

#include "kit_test.h"

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);

namespace {

std::atomic<bool> armed{false};
std::atomic<bool> inside{false};  // an allocation is under way, the signal raised inside it
std::atomic<int> entered{0};      // allocations begun meanwhile, by the handler

void allocating() {
    if (inside.load()) {
        entered.fetch_add(1);
    } else if (armed.exchange(false)) {
        inside.store(true);
        std::raise(SIGUSR1);
        inside.store(false);
    }
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
    allocating();
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
    allocating();
    return __libc_calloc(count, size);
}
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) {
    allocating();
    return __libc_memalign(alignment, size);
}
extern "C" void* memalign(std::size_t alignment, std::size_t size) {
    allocating();
    return __libc_memalign(alignment, size);
}
extern "C" int posix_memalign(void** memory, std::size_t alignment, std::size_t size) {
    allocating();
    *memory = __libc_memalign(alignment, size);
    return *memory == nullptr ? ENOMEM : 0;
}

namespace {

PairExports pair;
double made_in_handler = 0.0;

void on_signal(int) { made_in_handler = pair.InitializeClass(); }

struct AllocatorCase {
    const char* name;
    int before;         // pairs the host created (on this thread) before the signal
    bool deleted;       // and deleted
    bool other_thread;  // the signal interrupts another thread, which never created
    bool allocates;     // whether the handler's creation enters the allocator
};

const AllocatorCase kCases[] = {
    {"ModulesFirstCreation", 0, false, false, true},
    {"ThreadsFirstCreation", 1, false, true, true},
    {"CreationThatAddsABlock", 4096, false, false, true},
    {"CreationOnAThreadThatCreated", 1, false, false, false},
    {"CreationAfterADelete", 1, true, false, false},
};

void PrintTo(const AllocatorCase& c, std::ostream* out) { *out << c.name; }

class RegistryAllocator : public ::testing::TestWithParam<AllocatorCase> {};

// The signal arrives while the host is inside malloc; the handler creates.
TEST_P(RegistryAllocator, HandlerCreationEntersTheAllocatorOnlyWhereStated) {
    const AllocatorCase& c = GetParam();
    HostModule module;
    ASSERT_NO_FATAL_FAILURE(load_pair_module("pairgen", module, pair));
    struct sigaction action {}, old {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &old);
    for (int i = 0; i < c.before; ++i) {
        const double h = pair.InitializeClass();
        if (c.deleted) pair.DeleteClass(h);
    }
    made_in_handler = 0.0;
    entered.store(0);
    auto interrupted = [] {
        armed.store(true);
        void* volatile memory = std::malloc(64);  // the host's own allocation, which the signal interrupts
        std::free(memory);
    };
    if (c.other_thread) {
        std::thread(interrupted).join();
    } else {
        interrupted();
    }
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_NE(made_in_handler, 0.0) << "the handler did not run, or its creation failed";
    if (c.allocates) {
        EXPECT_GT(entered.load(), 0) << "stated as allocating, and it did not";
    } else {
        EXPECT_EQ(entered.load(), 0) << "a creation that reuses a slot entered the allocator";
    }
}

INSTANTIATE_TEST_SUITE_P(Creations, RegistryAllocator, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AllocatorCase>& param) { return std::string(param.param.name); });

}  // namespace
