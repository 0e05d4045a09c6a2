// The registry's read path orders the copy it reads after the state that names it, on its own:
// a reader handed handles through relaxed cells (which order nothing) must see what the creator
// and the writer published. registry_probe_reads keeps a plain word per copy, which whoever fills
// the copy writes before publishing and a reader reads right after loading the state; under
// ThreadSanitizer a load of the state that does not acquire the publish is then reported as a
// race. Natively, it checks the values.
#include <atomic>
#include <thread>

#include "kit_test.h"
#include "registry_probe.h"

namespace {

TEST(RegistryRead, ReaderAcquiresThePublishedCopy) {
    HostModule module;
    ASSERT_TRUE(module.open(HostModule::beside_executable("registry_probe_reads"))) << module.error();
    const auto make = module.function<double(DBLKIT_CALL*)(void)>("CounterNew");
    const auto set = module.function<double(DBLKIT_CALL*)(double, double)>("CounterSet");
    const auto count = module.function<double(DBLKIT_CALL*)(double)>("CounterCount");
    ASSERT_TRUE(make != nullptr && set != nullptr && count != nullptr) << module.error();

    // Each object is read once, after its last write: no read overlaps a write of its copy. Odd
    // ones are written after their creation (the writer's copy), even ones only created (the
    // creator's zeros).
    constexpr int kObjects = 64;
    std::atomic<double> cells[kObjects] = {};
    std::thread writer([&] {
        for (int i = 0; i < kObjects; ++i) {
            const double h = make();
            if (i % 2 == 1) set(h, i);
            cells[i].store(h, std::memory_order_relaxed);
        }
    });
    for (int i = 0; i < kObjects; ++i) {
        double h = 0.0;
        while ((h = cells[i].load(std::memory_order_relaxed)) == 0.0) std::this_thread::yield();
        EXPECT_EQ(count(h), i % 2 == 1 ? i : 0) << "object " << i;
    }
    writer.join();
}

}  // namespace
