// The process-wide state a host keeps (state/state.cpp lists its parts) is the same after the
// module's load, after each of its calls and after its unload as before its first load; what the
// module may hold while loaded (descriptors, threads) is given back by its unload.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "process_view.h"

namespace check {

void check_process(Probe& probe) {
    ProcessState last = baseline().state;
    if (!open_or_fail(probe)) return;
    const std::string fix = "a module that needs to change it must put it back before it returns";
    int calls = 0;
    // Names what changed since the last look, once.
    auto look = [&](const std::string& when) {
        const ProcessState now = process_state();
        for (const std::string& change : differences(last, now, PartKind::Setting)) {
            probe.fail_check(change + ", changed " + when + ": " + fix);
        }
        last = now;
    };
    look("by the module's load");

    probe.road();
    const Export* maker = probe.maker();
    const double handle = maker ? probe.call(*maker, {}, "h") : 0.0;
    if (maker != nullptr) look("in " + probe.scenario().back().text);
    const std::vector<Line> made = probe.scenario();
    if (probe.is_pair_module()) {
        probe.call("SetValues", {handle, 5.0, 6.0});
        look("in " + probe.scenario().back().text);
    }
    // Each export with usual arguments, then with the hostile numbers in each place (as a handle
    // only those that name no object in any scheme: a made-up handle is the numbers check's) and
    // the empty text.
    auto call = [&](const Export& e, const std::vector<RawArgument>& arguments) {
        probe.road(made);
        if (e.signature.result == 's') {
            probe.call_text(e, arguments);
        } else {
            probe.call(e, arguments);
        }
        ++calls;
        look("in " + probe.scenario().back().text);
    };
    for (const Export& e : probe.exports()) {
        if (e.signature.arguments.empty() || e.name == "DeleteClass") continue;
        call(e, filled(e, std::string::npos, {}, handle));
        for (std::size_t position = 0; position < e.signature.arguments.size(); ++position) {
            if (e.signature.arguments[position] == 's') {
                call(e, filled(e, position, text(""), handle));
                continue;
            }
            const bool is_handle = maker != nullptr && position == first_double(e);
            for (const Hostile& h : hostile_numbers()) {
                if (is_handle && !h.names_nothing_when_trusted) continue;
                call(e, filled(e, position, number(h.value), handle));
            }
        }
        if (probe.failed()) break;  // one export's change is enough to name
    }
    if (maker != nullptr && maker->name == "InitializeClass") {
        probe.call("DeleteClass", {handle});
        look("in " + probe.scenario().back().text);
    }
    probe.close();
    look("by the module's unload");
    // A thread told to stop at the unload may take a moment to end.
    std::vector<std::string> kept = differences(baseline().state, process_state(), PartKind::Holding);
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
         !kept.empty() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kept = differences(baseline().state, process_state(), PartKind::Holding);
    }
    for (const std::string& change : kept) {
        probe.fail_check(change + ", after the module's unload: release at unload what the module holds "
                                  "(close what it opened, join the threads it started)");
    }
    if (!probe.failed()) {
        probe.note(std::to_string(last.parts.size()) + " parts compared after the load, " + std::to_string(calls) +
                   " calls and the unload");
    }
}

}  // namespace check
