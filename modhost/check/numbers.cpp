// Hostile doubles in every place of every export; made-up handles reach no pair.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "call_parser.h"
#include "checks.h"

namespace check {

// Checks that hostile doubles reach no live pair through made-up handles, and that every double
// place of every export takes them. It builds a setup road in which a live pair l holds 5 and 6,
// plus a handle from the maker if there is one. Each hostile call then begins a new road from that
// setup, so a finding's reproduction holds only the setup and the one call.
void check_numbers(Probe& probe) {
    if (!open_or_fail(probe)) return;
    const bool trusted = probe.options().trusted;
    const std::vector<Hostile> table = hostile_numbers();
    const Export* maker = probe.maker();
    std::vector<Line> setup;
    // Both stay 0.0 when the module has no pair exports or no maker, and filled then passes 0.0
    // wherever a handle goes.
    double live = 0.0, handle = 0.0;
    probe.road();
    if (probe.is_pair_module()) {
        live = probe.call("InitializeClass", {}, "l");
        probe.call("SetValues", {live, 5.0, 6.0});
    }
    if (maker != nullptr) handle = probe.call(*maker, {}, "h");
    // The calls recorded so far; each probe.road(setup) below starts a new road with them.
    setup = probe.scenario();
    bool any = false;
    std::vector<std::string> named_live;
    // Whether a made-up handle reached the live pair is read through Multiply and Sum.
    const bool road = !probe.is_pair_module() || road_holds(probe, live, "whether made-up handles reach a live pair");
    probe.road(setup);

    // Made-up handles in a pair module: each must name nothing, or (a warning) a live pair, and
    // never reach one by writing.
    if (probe.is_pair_module() && road) {
        for (const Hostile& h : table) {
            if (trusted && !h.names_nothing_when_trusted) continue;
            any = true;
            probe.road(setup);
            const double product = probe.call("Multiply", {h.value}), sum = probe.call("Sum", {h.value});
            // 30 and 11 are 5*6 and 5+6: the made-up value read l as if it were l's handle.
            if (product == 30.0 && sum == 11.0) {
                // Small handles can be guessed; a host never makes one up: information.
                named_live.push_back(written_number(h.value));
                continue;
            }
            // A value that same() matches with the maker's handle or with l is a real handle, so
            // writing and deleting through it would rightly change a pair.
            if (same(h.value, handle) || same(h.value, live)) continue;
            probe.call("SetValues", {h.value, 7.0, 8.0});
            probe.call("DeleteClass", {h.value});
            const double after_product = probe.call("Multiply", {live}), after_sum = probe.call("Sum", {live});
            // Reads l again after the write and the delete through the made-up handle; any change
            // means they reached it.
            if (after_product != 30.0 || after_sum != 11.0) {
                probe.fail("the made-up handle " + written_number(h.value) + " reached a live pair (" +
                           wrong_results({{"Multiply(l)", after_product, 30.0}, {"Sum(l)", after_sum, 11.0}}) + ")");
                // l is set back to 5 and 6 in a new road, so the next value is judged against an
                // intact pair and the same damage is not reported again.
                probe.road(setup);
                probe.call("SetValues", {live, 5.0, 6.0});
            }
        }
    }
    // Every other place of every export that takes a double.
    for (const Export& e : probe.exports()) {
        for (std::size_t position = 0; position < e.signature.arguments.size(); ++position) {
            if (e.signature.arguments[position] != 'd') continue;
            // The first double is where a handle goes.
            const bool handle_place = position == first_double(e);
            if (e.is_pair_export() && handle_place) continue;  // done above
            if (e.name == "DeleteClass") continue;
            for (const Hostile& h : table) {
                // With trusted handles, a handle place gets only the values marked to name
                // nothing.
                if (trusted && handle_place && !h.names_nothing_when_trusted) continue;
                any = true;
                probe.road(setup);
                // The hostile value goes at position, the handle in the first other double, 1.0 in
                // the rest and "ab" in each text place.
                const std::vector<RawArgument> arguments = filled(e, position, number(h.value), handle);
                if (e.signature.result == 's') {
                    probe.call_text(e, arguments);
                } else {
                    probe.call(e, arguments);
                }
            }
        }
    }
    // A last reading of l, after every export has had its hostile values.
    if (probe.is_pair_module() && road) {
        probe.road(setup);
        const double after_product = probe.call("Multiply", {live}), after_sum = probe.call("Sum", {live});
        if (after_product != 30.0 || after_sum != 11.0) {
            probe.fail_check("a live pair changed while other exports were given hostile values (" +
                             wrong_results({{"Multiply(l)", after_product, 30.0}, {"Sum(l)", after_sum, 11.0}}) + ")");
        }
        probe.call("DeleteClass", {live});
    }
    if (!named_live.empty()) {
        std::string list;
        // Joins the values with ", ".
        for (const std::string& n : named_live) list += (list.empty() ? "" : ", ") + n;
        probe.note("the made-up handle(s) " + list + " name a live pair (read, not written: handles that small can be "
                   "guessed)");
    }
    if (!any) probe.note("no export takes a double");
    if (trusted) probe.note("handles passed: only those that name no pair in a module that trusts its handles");
    probe.close();
}

}  // namespace check
