// Memory that grows with calls, cycles or loads.
#include <cstdio>
#include <cstdlib>
#include <cmath>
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

// What a load may add to the memory for good: a module that leaks nothing adds no byte. On
// Windows, a C++ runtime linked into the module (MinGW's static libstdc++, as in the kit's own
// DLLs) keeps its emergency exception pool, about 72 KiB, at each load, beyond the module's reach.
#if defined(_WIN32)
constexpr double kLoadBound = 128 * 1024;
#else
constexpr double kLoadBound = 4096;
#endif

// Calls every export the checker knows how to call without keeping an object: a pair made, used
// and deleted, the kit's number and text exports, and exports of the module's own that take only texts.
void use_and_keep_nothing(Probe& probe) {
    if (probe.is_pair_module()) {
        const double h = probe.call("InitializeClass", {});
        probe.call("SetValues", {h, 3.0, 4.0});
        probe.call("Multiply", {h});
        probe.call("Sum", {h});
        probe.call("DeleteClass", {h});
    }
    for (const Export& e : probe.exports()) {
        if (e.is_pair_export() || e.signature.arguments.empty()) continue;
        const bool numbers = e.name == "SampleFunctionNumbers";
        if (!numbers && e.signature.arguments.find('d') != std::string::npos) continue;  // a handle, maybe
        const std::vector<RawArgument> arguments = filled(e, std::string::npos, {}, 3.0);
        if (e.signature.result == 's') {
            probe.call_text(e, arguments);
        } else {
            probe.call(e, arguments);
        }
    }
}

std::string kib(double bytes) { return std::to_string(static_cast<long long>(bytes / 1024.0)) + " KiB"; }

void check_memory(Probe& probe) {
    if (!open_or_fail(probe)) return;
    const Export* maker = probe.maker();
    const int cycles_n = repeats(probe.options(), kCycles), warm = repeats(probe.options(), 2000);
    if (probe.is_pair_module()) {
        auto cycles = [&](int n) {
            for (int i = 0; i < n; ++i) {
                const double h = probe.call("InitializeClass", {}, "h");
                probe.call("SetValues", {h, static_cast<double>(i), 2.0});
                probe.call("Multiply", {h});
                probe.call("Sum", {h});
                probe.call("DeleteClass", {h});
            }
        };
        probe.road();
        cycles(1);
        probe.loop(std::to_string(cycles_n) + " create/use/delete cycles");
        cycles(warm);
        const double before = memory_in_use();
        cycles(cycles_n);
        const double grown = memory_in_use() - before;
        probe.road();
        if (grown > kMemoryBound) {
            probe.fail_check("memory grew by " + kib(grown) + " over " + std::to_string(kCycles) +
                             " create/use/delete cycles (about " + std::to_string(static_cast<int>(grown / kCycles)) +
                             " bytes a cycle): a pair's memory is not released by DeleteClass");
        }
    }
    {
        for (const Export& e : probe.exports()) {
            // A maker's objects stay until deleted; the pair exports had their cycles above.
            if (e.signature.arguments.empty() || (probe.is_pair_module() && e.is_pair_export())) continue;
            // An object of its own for each export's calls, made in its road: the command that replays
            // them makes it again, and what the calls of another export did to theirs plays no part.
            probe.road();
            const double handle = maker ? probe.call(*maker, {}, "h") : 0.0;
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
            calls(1);
            probe.loop(std::to_string(cycles_n) + " calls of " + e.name);
            calls(warm);
            const double before = memory_in_use();
            calls(cycles_n);
            const double grown = memory_in_use() - before;
            if (grown > kMemoryBound) {
                probe.fail_check("memory grew by " + kib(grown) + " over " + std::to_string(kCycles) + " calls of " +
                                 e.name + " with the same arguments");
            }
        }
    }
    probe.close();
    // Loads that leave no object live: whatever the module allocates when it loads or on first
    // use must go when it unloads. Loading alone allocates nothing that stays here.
    constexpr int kLoads = 16;
    double loads_from = 0.0;
    for (int round = 0; round < kLoads + 2; ++round) {
        if (round == 2) loads_from = memory_in_use();
        if (!open_or_fail(probe)) return;
        probe.loop("loads and unloads that leave no object live");
        use_and_keep_nothing(probe);
        probe.close();
    }
    const double per_load = (memory_in_use() - loads_from) / kLoads;
    if (per_load > kLoadBound) {
        probe.fail("memory grew by " + kib(per_load * kLoads) + " over " + std::to_string(kLoads) +
                   " loads and unloads that left no object live (about " + std::to_string(std::llround(per_load)) +
                   " bytes a load): the module leaks at each load; release at unload what it allocates when it "
                   "loads or on first use (a static object's destructor, not a raw pointer; a C++ runtime linked "
                   "statically into the module keeps about 72 KiB at each load)");
        return;  // the rounds below would blame the same growth on live objects
    }
    // Unloading with live objects returns their memory: loads that each leave 10,000 behind.
    if (maker == nullptr) return;
    const int kRounds = 8, live = repeats(probe.options(), 10000);
    double before = 0.0;
    for (int round = 0; round < kRounds; ++round) {
        if (round == 1) before = memory_in_use();
        if (!open_or_fail(probe)) return;
        const Export* make = probe.maker();
        probe.loop("loads that each leave " + std::to_string(live) + " objects live at unload");
        for (int i = 0; i < live; ++i) {
            const double h = probe.call(*make, {});
            if (probe.is_pair_module()) probe.call("SetValues", {h, static_cast<double>(i), 1.0});
        }
        probe.close();
    }
    const double grown = memory_in_use() - before;
    if (grown > kMemoryBound) {
        const std::string what = "memory grew by " + kib(grown) + " over " + std::to_string(kRounds - 1) +
                                 " loads that each left " + std::to_string(live) +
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
