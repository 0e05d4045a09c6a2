// Memory that grows with calls, cycles or loads.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <malloc.h>
#include <unistd.h>
#endif

#include "call_parser.h"
#include "checks.h"

namespace check {

double memory_in_use() {
#if defined(_WIN32)
    // The committed private memory, region by region (the process counters do not follow the
    // heap's growth under Wine).
    double committed = 0.0;
    MEMORY_BASIC_INFORMATION region{};
    for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) committed += static_cast<double>(region.RegionSize);
    }
    return committed;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    // The bytes the C library's allocator has handed out and not had back: unlike the resident
    // size, blind to how freed blocks lie in the heap (a freed block below a live one stays
    // resident, and would read as growth).
    const struct mallinfo2 heap = mallinfo2();
    return static_cast<double>(heap.uordblks) + static_cast<double>(heap.hblkhd);
#else
    long pages = 0, resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
#endif
}

// What 100,000 cycles may add to the memory: a pair leaked each cycle (16 bytes and the heap's
// header) adds about 3 MiB, and a module that leaks nothing adds no page.
constexpr double kMemoryBound = 1 << 20;
constexpr int kCycles = 100000;

std::string kib(double bytes) { return std::to_string(static_cast<long long>(bytes / 1024.0)) + " KiB"; }

void check_memory(Probe& probe) {
    if (!open_or_fail(probe)) return;
    const Export* maker = probe.maker();
    if (probe.is_pair_module()) {
        auto cycles = [&](int n) {
            for (int i = 0; i < n; ++i) {
                const double h = probe.call("InitializeClass", {});
                probe.call("SetValues", {h, static_cast<double>(i), 2.0});
                probe.call("Multiply", {h});
                probe.call("Sum", {h});
                probe.call("DeleteClass", {h});
            }
        };
        probe.road();
        cycles(1);
        probe.loop(std::to_string(kCycles) + " create/use/delete cycles");
        cycles(2000);
        const double before = memory_in_use();
        cycles(kCycles);
        const double grown = memory_in_use() - before;
        probe.road();
        if (grown > kMemoryBound) {
            probe.fail_check("memory grew by " + kib(grown) + " over " + std::to_string(kCycles) +
                             " create/use/delete cycles (about " + std::to_string(static_cast<int>(grown / kCycles)) +
                             " bytes a cycle): a pair's memory is not released by DeleteClass");
        }
    }
    {
        const double handle = maker ? probe.call(*maker, {}, "h") : 0.0;
        for (const Export& e : probe.exports()) {
            // A maker's objects stay until deleted; the pair exports had their cycles above.
            if (e.signature.arguments.empty() || (probe.is_pair_module() && e.is_pair_export())) continue;
            const std::vector<RawArgument> arguments = filled(e, std::string::npos, {}, handle);
            auto calls = [&](int n) {
                for (int i = 0; i < n; ++i) {
                    if (e.signature.result == 's') {
                        probe.call_text(e, arguments);
                    } else {
                        probe.call(e, arguments);
                    }
                }
            };
            probe.road();
            calls(1);
            probe.loop(std::to_string(kCycles) + " calls of " + e.name);
            calls(2000);
            const double before = memory_in_use();
            calls(kCycles);
            const double grown = memory_in_use() - before;
            if (grown > kMemoryBound) {
                probe.fail_check("memory grew by " + kib(grown) + " over " + std::to_string(kCycles) + " calls of " +
                                 e.name + " with the same arguments");
            }
        }
    }
    probe.close();
    // Unloading with live objects returns their memory: loads that each leave 10,000 behind.
    if (maker == nullptr) return;
    constexpr int kRounds = 8, kLive = 10000;
    double before = 0.0;
    for (int round = 0; round < kRounds; ++round) {
        if (round == 1) before = memory_in_use();
        if (!open_or_fail(probe)) return;
        const Export* make = probe.maker();
        probe.loop("loads that each leave " + std::to_string(kLive) + " objects live at unload");
        for (int i = 0; i < kLive; ++i) {
            const double h = probe.call(*make, {});
            if (probe.is_pair_module()) probe.call("SetValues", {h, static_cast<double>(i), 1.0});
        }
        probe.close();
    }
    const double grown = memory_in_use() - before;
    if (grown > kMemoryBound) {
        const std::string what = "memory grew by " + kib(grown) + " over " + std::to_string(kRounds - 1) +
                                 " loads that each left " + std::to_string(kLive) +
                                 " objects live at unload: unloading does not release them";
        // A warning: it costs only a host that reloads the module. A module that trusts its
        // handles keeps no record of its objects (pairaddr) and cannot do otherwise: information.
        if (probe.options().trusted) {
            probe.note("information (--trusted-handles): " + what);
        } else {
            probe.warn(what);
        }
    }
    probe.road();
}

// The pair protocol from 8 threads at once, each on pairs of its own, with values unique to each
// thread and round, so a pair that reads another's values, or two values from different writes,

}  // namespace check
