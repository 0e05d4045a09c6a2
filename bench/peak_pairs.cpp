// Holds a million live pairs of one module at once, for a heap profiler (bench/run.sh runs it
// under valgrind's massif) to report the peak heap against the pairs themselves.
// Usage: peak_pairs pairslots|pairgen
#include <cstdio>
#include <string>

#include "host_loader.h"

int main(int argc, char** argv) {
    constexpr int kPairs = 1000000;
    const std::string name = argc > 1 ? argv[1] : "pairslots";
    HostModule module;
    PairExports pair;
    if (!module.open(HostModule::beside_executable(name)) || !pair.bind(module)) {
        std::fprintf(stderr, "peak_pairs: %s\n", module.error().c_str());
        return 1;
    }
    for (int i = 0; i < kPairs; ++i) pair.InitializeClass();
    // Handles need not be kept, so the host adds nothing to the peak: pairslots' ids are 0 .. n-1;
    // pairgen releases its pairs when it unloads.
    if (name == "pairslots") {
        for (int i = 0; i < kPairs; ++i) pair.DeleteClass(i);
    }
    std::printf("peak_pairs: %d %s pairs created\n", kPairs, name.c_str());
    return 0;
}
