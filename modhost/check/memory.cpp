// Memory that grows with calls, cycles or loads.
#include <algorithm>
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

#if defined(_WIN32)
namespace {
// The bytes of the address space's regions that `keep` keeps, region by region.
template <class Keep>
double region_bytes(Keep keep) {
    double bytes = 0.0;
    MEMORY_BASIC_INFORMATION region{};
    for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        if (keep(region)) bytes += static_cast<double>(region.RegionSize);
    }
    return bytes;
}
}  // namespace
#endif

double memory_in_use() {
#if defined(_WIN32)
    // The committed private memory (the process counters do not follow the heap's growth under
    // Wine).
    return region_bytes([](const MEMORY_BASIC_INFORMATION& r) { return r.State == MEM_COMMIT && r.Type == MEM_PRIVATE; });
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

// The address space mapped, in bytes: every region reserved or mapped, the module's own mappings
// and those it makes itself (mmap, VirtualAlloc) as well as the heap's; 0 where the system does
// not tell.
double address_space() {
#if defined(_WIN32)
    return region_bytes([](const MEMORY_BASIC_INFORMATION& r) { return r.State != MEM_FREE; });
#else
    // Each mapping's range, from the maps (under qemu, which reserves the guest's whole address
    // space up front, the guest's own mappings, which the process's size does not show).
    double mapped = 0.0;
    if (std::FILE* maps = std::fopen("/proc/self/maps", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, maps) != nullptr) {
            unsigned long long start = 0, end = 0;
            if (std::sscanf(line, "%llx-%llx", &start, &end) == 2 && end > start) mapped += static_cast<double>(end - start);
            // A line longer than the buffer (a long path): its rest is read as lines that hold no range.
        }
        std::fclose(maps);
    }
    return mapped;
#endif
}

// What a load may add to the memory in use for good: a module that leaks nothing adds no byte. On
// Windows, a C++ runtime linked into the module (MinGW's static libstdc++, as in the kit's own
// DLLs) keeps its emergency exception pool, about 72 KiB, at each load, beyond the module's reach:
// that is seen in loads with no call, and a load whose calls leak is judged by what it adds to
// those, in tens of KiB as elsewhere.
#if defined(_WIN32)
constexpr double kLoadBound = 128 * 1024;
#else
constexpr double kLoadBound = 4096;
#endif
constexpr double kCallsBound = 4096;
// What a load may add to the address space for good: the heap's growth with the memory in use,
// and the allocator's own steps (a mapping left behind is usually larger).
constexpr double kMappedBound = 1 << 20;

// Calls every export once, as a host that loads the module and uses it briefly does: a new
// object's handle in the first place of each export that takes a number, the object deleted
// after (DeleteClass), so that what a first call allocates is made at each load.
void call_every_export_once(Probe& probe) {
    const Export* maker = probe.maker();
    const double handle = maker ? probe.call(*maker, {}) : 0.0;
    for (const Export& e : probe.exports()) {
        if (!e.signature.arguments.empty() || &e == maker) continue;  // the others of no argument
        if (e.signature.result == 's') {
            probe.call_text(e, {});
        } else {
            probe.call(e, {});
        }
    }
    touch_every_export(probe, handle);
    if (maker != nullptr && maker->name == "InitializeClass") probe.call("DeleteClass", {handle});
}

// The growth of the memory in use and of the address space, per load, over loads that call
// every export once (`calls`) or nothing; false if the module did not load.
struct Growth {
    double in_use = 0.0, mapped = 0.0;
};
bool per_load(Probe& probe, bool calls, int loads, Growth& growth) {
    double in_use = 0.0, mapped = 0.0;
    for (int round = 0; round < loads + 2; ++round) {
        if (round == 2) in_use = memory_in_use(), mapped = address_space();
        if (!open_or_fail(probe)) return false;
        probe.loop(calls ? "loads and unloads that call every export once and leave no object live"
                         : "loads and unloads with no call");
        if (calls) call_every_export_once(probe);
        probe.close();
    }
    growth = {(memory_in_use() - in_use) / loads, (address_space() - mapped) / loads};
    return true;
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
    // Each declared kind of object made, used and ended, as the pairs above: its maker's arguments
    // filled harmlessly, every export that takes it called once.
    for (const Kind& k : probe.kinds()) {
        if (k.maker == nullptr || k.ender == nullptr || (k.name == "pair" && probe.is_pair_module())) continue;
        auto cycles = [&](int n) {
            for (int i = 0; i < n; ++i) {
                const double h = probe.call(*k.maker, {}, "h");
                for (const Export* e : k.takers) {
                    const std::vector<RawArgument> arguments = filled(*e, std::string::npos, {}, h);
                    if (e->signature.result == 's') {
                        probe.call_text(*e, arguments);
                    } else {
                        probe.call(*e, arguments);
                    }
                }
                probe.call(*k.ender, {number(h)});
            }
        };
        probe.road();
        cycles(1);
        probe.loop(std::to_string(kCycles) + " make/use/end cycles of " + k.name);
        cycles(2000);
        const double before = memory_in_use();
        cycles(kCycles);
        const double grown = memory_in_use() - before;
        probe.road();
        if (grown > kMemoryBound) {
            probe.fail_check("memory grew by " + kib(grown) + " over " + std::to_string(kCycles) + " make/use/end cycles of " +
                             k.name + " (" + k.maker->name + ", then " + k.ender->name + "; about " +
                             std::to_string(static_cast<int>(grown / kCycles)) + " bytes a cycle): " + k.ender->name +
                             " does not release what " + k.maker->name + " and the calls made");
        }
    }
    {
        for (const Export& e : probe.exports()) {
            // A maker's objects stay until ended, and an ender's calls end them: the kinds had their
            // cycles above. Without declared roles, an export of the module's own that gives a
            // double may make an object: not judged here (the ok line names it).
            if (e.signature.arguments.empty() || (probe.is_pair_module() && e.is_pair_export())) continue;
            if (!e.signature.makes.empty() || e.signature.ends) continue;
            // One that takes an object may grow it (a push): its calls were judged in its kind's
            // cycles, each on an object that is then ended.
            if (!e.signature.takes.empty()) continue;
            if (maker == nullptr && e.signature.result == 'd' && kit_signatures().count(e.name) == 0) continue;
            // An object of its own for each export's calls, made in its road: the command that replays
            // them makes it again, and what the calls of another export did to theirs plays no part.
            probe.road();
            const Export* own = e.signature.takes.empty() ? maker : probe.maker(e.signature.takes);
            const double handle = own ? probe.call(*own, {}, "h") : 0.0;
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
    // Loads that leave no object live: whatever the module allocates or maps when it loads or on
    // first use must go when it unloads. Loading alone allocates nothing that stays here.
    constexpr int kLoads = 16;
    Growth bare, used;
    if (!per_load(probe, false, kLoads, bare) || !per_load(probe, true, kLoads, used)) return;
    auto grew = [&](double per_load, const std::string& what, const std::string& loads) {
        return what + " grew by " + kib(per_load * kLoads) + " over " + std::to_string(kLoads) + " loads and unloads " +
               loads + " (about " + std::to_string(std::llround(per_load)) + " bytes a load)";
    };
    const char* const release = "release at unload what it allocates when it loads or on first use (a static "
                                "object's destructor, not a raw pointer)";
    if (bare.in_use > kLoadBound) {
        probe.fail(grew(bare.in_use, "memory", "that left no object live") + ": the module leaks at each load; " + release +
                   "; a C++ runtime linked statically into the module keeps about 72 KiB at each load on Windows");
        return;  // the rounds below would blame the same growth on live objects
    }
    if (used.in_use - bare.in_use > kCallsBound) {
        probe.fail(grew(used.in_use, "memory", "that called every export once and left no object live") + ", " +
                   kib((used.in_use - bare.in_use) * kLoads) +
                   " more than loads with no call: the module leaks at each load what its first calls allocate; " + release);
        return;
    }
    if (const double mapped = std::max(bare.mapped, used.mapped); mapped > kMappedBound) {
        probe.fail(grew(mapped, "the address space mapped", mapped == bare.mapped ? "with no call" : "that called every export once") +
                   ": the module maps memory at each load that its unload does not unmap; unmap at unload what it maps");
        return;
    }
    // Unloading with live objects returns their memory: loads that each leave 10,000 behind.
    if (maker == nullptr) return;
    const Kind* kind = probe.kind(maker->signature.makes);
    const int kRounds = 8,
              live = static_cast<int>(kind != nullptr ? kind->at_most(static_cast<std::size_t>(repeats(probe.options(), 10000)))
                                                      : static_cast<std::size_t>(repeats(probe.options(), 10000)));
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
