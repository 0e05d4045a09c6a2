// The pair protocol: the typical road, new pairs, a second delete, stale handles; and what
// conversions of a handle survive.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "call_parser.h"
#include "checks.h"

namespace check {

// Walks the pair protocol: one pair on the typical road, a new pair in a deleted one's place, a
// second DeleteClass of one handle, and a stale handle used before and after its place is reused.
// The later parts read pairs through Multiply and Sum, so they run only when the typical road
// gives the expected results. With trusted handles they are skipped altogether.
void check_pairs(Probe& probe) {
    if (!open_pair_module(probe)) return;
    const bool trusted = probe.options().trusted;
    probe.road();
    double h = probe.call("InitializeClass", {}, "h");
    probe.call("SetValues", {h, 3.0, 4.0});
    const double product = probe.call("Multiply", {h}), sum = probe.call("Sum", {h});
    // The judgements below read pairs through Multiply and Sum: where those are wrong, their
    // findings would be this one's consequences, so they are not made.
    const bool road = product == 12.0 && sum == 7.0;
    if (!road) {
        probe.fail("the typical road: after SetValues(h, 3, 4), " +
                   wrong_results({{"Multiply(h)", product, 12.0}, {"Sum(h)", sum, 7.0}}) + (trusted ? "" : "; a second DeleteClass and stale handles, which are "
                                                              "judged by those results, were not tried"));
    }
    probe.call("DeleteClass", {h});
    const double fresh = probe.call("InitializeClass", {}, "n");
    const double fresh_product = probe.call("Multiply", {fresh}), fresh_sum = probe.call("Sum", {fresh});
    // A new pair must read 0 from both Multiply and Sum.
    if (fresh_product != 0.0 || fresh_sum != 0.0) {
        const std::string seen = wrong_results({{"Multiply(n)", fresh_product, 0.0}, {"Sum(n)", fresh_sum, 0.0}});
        // Results equal to the deleted pair's 12 and 7 mean its place was handed out uncleared;
        // any other nonzero result is taken as uninitialised memory.
        if (fresh_product == product && fresh_sum == sum) {
            probe.fail("a new pair in a deleted pair's place keeps that pair's values (" + seen +
                       "): InitializeClass does not clear the place");
        } else {
            probe.fail("a new pair starts with leftover bytes (" + seen + "): InitializeClass does not zero its memory");
        }
    }
    probe.call("DeleteClass", {fresh});

    if (trusted) {
        probe.note("stale handles and a second DeleteClass not tried (--trusted-handles: the host passes only live "
                   "handles)");
    } else if (road) {
        // A second DeleteClass: the pairs made afterwards are distinct and keep their values.
        probe.road();
        // b holds 5 and 6 (30 and 11); a is deleted twice, then c and d are expected to give 56
        // (7*8) and 90 (9*10).
        const double a = probe.call("InitializeClass", {}, "a");
        const double b = probe.call("InitializeClass", {}, "b");
        probe.call("SetValues", {b, 5.0, 6.0});
        probe.call("DeleteClass", {a});
        probe.call("DeleteClass", {a});
        const double c = probe.call("InitializeClass", {}, "c");
        const double d = probe.call("InitializeClass", {}, "d");
        probe.call("SetValues", {c, 7.0, 8.0});
        probe.call("SetValues", {d, 9.0, 10.0});
        // One handle for both c and d means the twice-freed place was handed out twice;
        // Multiply(c) then shows d's 90 instead of 56.
        if (same(c, d)) {
            const double c_product = probe.call("Multiply", {c});
            probe.fail("after a second DeleteClass of one handle, the next two pairs get the same handle (c and d are " +
                       written_number(c) + ", and " + gave("Multiply(c)", c_product, 56.0) +
                       "): the place was freed twice and is handed out twice");
        } else {
            const double kept_product = probe.call("Multiply", {b}), kept_sum = probe.call("Sum", {b});
            const double c_product = probe.call("Multiply", {c}), d_product = probe.call("Multiply", {d});
            // b is judged first, and c and d only when b is intact, so one double delete gives at
            // most one finding.
            if (kept_product != 30.0 || kept_sum != 11.0) {
                probe.fail("after a second DeleteClass of one handle, another pair lost its values (" +
                           wrong_results({{"Multiply(b)", kept_product, 30.0}, {"Sum(b)", kept_sum, 11.0}}) + ")");
            } else if (c_product != 56.0 || d_product != 90.0) {
                probe.fail("after a second DeleteClass of one handle, later pairs share a place (" +
                           wrong_results({{"Multiply(c)", c_product, 56.0}, {"Multiply(d)", d_product, 90.0}}) + ")");
            }
        }
        for (double x : {b, c, d}) probe.call("DeleteClass", {x});

        // A stale handle, before and after its place is reused, must not reach a later pair:
        // neither of its two values.
        probe.road();
        // s holds 3 and 4 and is deleted, then read, written and deleted again after eight new
        // pairs took places.
        const double stale = probe.call("InitializeClass", {}, "s");
        probe.call("SetValues", {stale, 3.0, 4.0});
        probe.call("DeleteClass", {stale});
        probe.call("Multiply", {stale});
        std::vector<double> later;
        for (int i = 0; i < 8; ++i) {
            later.push_back(probe.call("InitializeClass", {}, std::string("p").append(std::to_string(i))));
            // Pair pi holds 10+i and 2, so it should give Multiply 2*(10+i) and Sum 12+i; p3, for
            // example, gives 26 and 15.
            probe.call("SetValues", {later.back(), 10.0 + i, 2.0});
        }
        probe.call("Multiply", {stale});
        probe.call("Sum", {stale});
        probe.call("SetValues", {stale, 100.0, 200.0});
        probe.call("DeleteClass", {stale});
        for (int i = 0; i < 8; ++i) {
            const double p = later[static_cast<std::size_t>(i)];
            const std::string name = std::string("p").append(std::to_string(i));
            const double m = probe.call("Multiply", {p});
            const double s = probe.call("Sum", {p});
            if (m == 2.0 * (10.0 + i) && s == 12.0 + i) continue;
            // When the new pair received s's own value back, the writes through s were bound to
            // hit it: a warning, not a failure.
            if (same(p, stale)) {
                probe.warn("a deleted pair's handle comes back as a new pair's handle (" + written_number(stale) +
                           "), so a stale handle names that pair: ids are reused by design");
            } else {
                probe.fail("a stale handle (s, deleted) reached the later pair " + name + " (" +
                           wrong_results({{"Multiply(" + name + ")", m, 2.0 * (10.0 + i)}, {"Sum(" + name + ")", s, 12.0 + i}}) +
                           ")");
            }
            // Stops at the first damaged pair, so one finding names the cause.
            break;
        }
        for (double x : later) probe.call("DeleteClass", {x});
    }
    probe.close();
}

// Whether handles survive what a host may do to a double: reported, not judged.
void check_conversions(Probe& probe) {
    // Makes 1000 pairs, pair i holding 1000+i and 1, so its Sum is 1001+i. It then applies each
    // conversion to every handle. A handle survives when same() matches it with its converted
    // value, or, when handles are not trusted, when Sum through the converted value still gives
    // 1001+i. Each conversion is noted as surviving, breaking some handles or breaking all of
    // them.
    if (!open_pair_module(probe)) return;
    struct Conversion {
        const char* name;
        double (*apply)(double);
    };
    const Conversion conversions[] = {
        {"14-digit text",
         [](double v) {
             char text[64];
             // %.13e keeps 14 significant digits: one before the point and 13 after it.
             std::snprintf(text, sizeof text, "%.13e", v);
             return std::strtod(text, nullptr);
         }},
        {"single precision", [](double v) { return static_cast<double>(static_cast<float>(v)); }},
    };
    constexpr int kPairs = 1000;
    probe.loop(std::to_string(kPairs) + " pairs made");
    std::vector<double> handles;
    for (int i = 0; i < kPairs; ++i) {
        handles.push_back(probe.call("InitializeClass", {}));
        probe.call("SetValues", {handles.back(), 1000.0 + i, 1.0});
    }
    for (const Conversion& c : conversions) {
        int survived = 0;
        for (int i = 0; i < kPairs; ++i) {
            const double h = handles[static_cast<std::size_t>(i)], converted = c.apply(h);
            if (same(h, converted)) {
                ++survived;
            } else if (!probe.options().trusted) {
                // Named if it crashes; replayed only in this process, where the pairs it was made from live.
                probe.road();
                // The converted value was made in this run, so a replay as a command line could
                // not pass it.
                probe.unreproducible();
                // The comparison's bool adds 1 when the changed handle still reaches pair i.
                survived += probe.call("Sum", {converted}) == 1001.0 + i;  // a changed handle is passed only here
            }
        }
        // For example, 1000 survivors give "survives", 0 give "breaks handles", and any count in
        // between gives "breaks some handles".
        probe.note(std::string(c.name) + " " +
                   (survived == kPairs ? "survives" : survived == 0 ? "breaks handles" : "breaks some handles"));
    }
    probe.loop(std::to_string(kPairs) + " pairs deleted");
    for (double h : handles) probe.call("DeleteClass", {h});
    probe.close();
}

// The memory this process holds: the heap in use (glibc), else resident (Linux) or committed

}  // namespace check
