// Holds a million live pairslots pairs at once, for a heap profiler (bench/run.sh runs it under
// valgrind's massif) to report the peak heap against the pairs themselves.
#include <cstdio>

#include "host_loader.h"

int main() {
    constexpr int kPairs = 1000000;
    HostModule module;
    PairExports pair;
    if (!module.open(HostModule::beside_executable("pairslots")) || !pair.bind(module)) {
        std::fprintf(stderr, "peak_pairs: %s\n", module.error().c_str());
        return 1;
    }
    for (int i = 0; i < kPairs; ++i) pair.InitializeClass();
    for (int i = 0; i < kPairs; ++i) pair.DeleteClass(i);
    std::printf("peak_pairs: %d pairs created, then deleted\n", kPairs);
    return 0;
}
