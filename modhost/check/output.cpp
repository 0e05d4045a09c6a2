// Calls write nothing to standard output (a host's own output would be corrupted by it), and
// leave no descriptor open that they opened. Every check's child also fails on standard output
// (the driver judges it); this one names the call that wrote.
#include <cstdint>
#include <string>
#include <vector>

#include "checks.h"
#include "process_view.h"

namespace check {
namespace {

constexpr int kCalls = 200;
// What kCalls calls may leave open: a module may open a few descriptors once, on first use.
constexpr int kOpenBound = 16;

}  // namespace

void check_output(Probe& probe) {
    if (!open_or_fail(probe)) return;
    std::uint64_t written = captured_output().size;
    // Names the call just made if the module wrote since the last look.
    auto wrote = [&] {
        const Written now = captured_output();
        if (now.size == written) return false;
        probe.fail(probe.scenario().back().text + " wrote to standard output: " + quote_text(now.start.substr(0, 80)) +
                   " (" + std::to_string(now.size - written) + " bytes)");
        written = now.size;
        return true;
    };
    const Export* maker = probe.maker();
    const bool counted = open_descriptors() >= 0;
    if (!counted) probe.note("descriptors are not counted here: the system does not tell their number");
    auto leak = [&](const std::string& what, int open) {
        probe.fail_check("a descriptor leak: " + what + " left " + std::to_string(open) +
                         " more descriptors open: close what a call opens before it returns");
    };
    if (probe.is_pair_module()) {
        auto cycle = [&] {
            const double h = probe.call("InitializeClass", {}, "h");
            for (const char* name : {"SetValues", "Multiply", "Sum", "DeleteClass"}) {
                if (std::string(name) == "SetValues") {
                    probe.call(name, {h, 5.0, 6.0});
                } else {
                    probe.call(name, {h});
                }
                if (wrote()) return false;
            }
            return true;
        };
        probe.road();
        if (cycle() && cycle()) {
            probe.loop(std::to_string(kCalls) + " create/use/delete cycles");
            const int open = open_descriptors();
            for (int i = 0; i < kCalls && cycle(); ++i) {
            }
            if (const int more = open_descriptors() - open; counted && more > kOpenBound) {
                leak(std::to_string(kCalls) + " create/use/delete cycles", more);
            }
        }
    }
    for (const Export& e : probe.exports()) {
        if (e.signature.arguments.empty() || (probe.is_pair_module() && e.is_pair_export())) continue;
        // An object of its own for each export's calls, made in its road: the command that replays
        // them makes it again, and what the calls of another export did to theirs plays no part.
        probe.road();
        const double handle = maker ? probe.call(*maker, {}, "h") : 0.0;
        const std::vector<RawArgument> arguments = filled(e, std::string::npos, {}, handle);
        auto call = [&] {
            if (e.signature.result == 's') {
                probe.call_text(e, arguments);
            } else {
                probe.call(e, arguments);
            }
            return !wrote();
        };
        if (!call() || !call()) continue;
        probe.loop(std::to_string(kCalls) + " calls of " + e.name);
        const int open = open_descriptors();
        for (int i = 0; i < kCalls && call(); ++i) {
        }
        if (const int more = open_descriptors() - open; counted && more > kOpenBound) {
            leak(std::to_string(kCalls) + " calls of " + e.name, more);
        }
    }
    probe.close();
    if (captured_output().size != written) probe.fail_check("the module wrote to standard output at its unload");
}

}  // namespace check
