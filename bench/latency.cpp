// Times every InitializeClass while a registry grows to 16,777,216 live pairs, and reports the
// slowest call and the calls over 1 ms: a host running at 60 frames a second has 16 ms a frame.
// Usage: latency [pairs] [module ...]   (default: 16777216 pairs; pairgen pairaddr pairslots)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_loader.h"

int main(int argc, char** argv) {
    const long pairs = argc > 1 ? std::atol(argv[1]) : 1L << 24;
    std::vector<std::string> names(argv + std::min(argc, 2), argv + argc);
    if (names.empty()) names = {"pairgen", "pairaddr", "pairslots"};
    std::vector<double> handles(static_cast<std::size_t>(pairs));  // reserved before any timing
    for (const std::string& name : names) {
        HostModule module;
        PairExports pair;
        if (!module.open(HostModule::beside_executable(name)) || !pair.bind(module)) {
            std::fprintf(stderr, "latency: %s\n", module.error().c_str());
            return 1;
        }
        using Clock = std::chrono::steady_clock;
        double slowest = 0.0;
        long over_1ms = 0;
        const Clock::time_point begin = Clock::now();
        for (double& h : handles) {
            const Clock::time_point t0 = Clock::now();
            h = pair.InitializeClass();
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            slowest = std::max(slowest, ms);
            over_1ms += ms > 1.0;
        }
        const double total = std::chrono::duration<double>(Clock::now() - begin).count();
        for (double h : handles) pair.DeleteClass(h);
        std::printf("%-10s %ld pairs in %.2f s: slowest InitializeClass %.2f ms, %ld calls over 1 ms\n", name.c_str(),
                    pairs, total, slowest, over_1ms);
    }
    return 0;
}
