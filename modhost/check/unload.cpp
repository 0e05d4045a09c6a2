// After the last close the module is gone, and a fresh load starts fresh.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "call_parser.h"
#include "checks.h"

namespace check {

namespace {

struct Reading {
    double product = 0.0, sum = 0.0;
    bool zero() const { return product == 0.0 && sum == 0.0; }
    bool same_as(const Reading& other) const { return same(product, other.product) && same(sum, other.sum); }
};

// Loads the module again and reads a new pair; false if it does not load.
bool read_new_pair(Probe& probe, Reading& reading) {
    if (!open_or_fail(probe)) return false;
    probe.road();
    const double fresh = probe.call("InitializeClass", {}, "n");
    reading = {probe.call("Multiply", {fresh}), probe.call("Sum", {fresh})};
    probe.call("DeleteClass", {fresh});
    probe.close();
    return true;
}

#if defined(__GLIBC__)
// Leaves a pair set to 3 and 4 live, and unloads.
void leave_a_pair(Probe& probe) {
    if (!open_or_fail(probe)) return;
    probe.road();
    probe.call("SetValues", {probe.call("InitializeClass", {}, "h"), 3.0, 4.0});
    probe.close();
}
#endif

}  // namespace

void check_unload(Probe& probe) {
    if (!open_or_fail(probe)) return;
    probe.road();
    const Export* maker = probe.maker();
    const double handle = maker ? probe.call(*maker, {}, "h") : 0.0;
    const bool pairs = probe.is_pair_module();
    touch_every_export(probe, handle);
    if (pairs) probe.call("SetValues", {handle, 3.0, 4.0});  // what a pair kept across the unload reads
    probe.close();
    if (HostModule::is_loaded(probe.options().path)) {
        probe.fail_check("the module is still loaded after its last close: a GNU unique symbol (build with "
                         "-fno-gnu-unique, as dblkit_add_module does) or a thread_local object with a destructor "
                         "keeps it; a host cannot unload or reload it");
        return;
    }
    Reading first;
    if (!pairs || !read_new_pair(probe, first) || first.zero()) return;
    // A new pair that reads non-zero after a reload: bytes its memory held before (not zeroed), or
    // values the module kept across the unload. Read again with freed memory filled with another
    // byte: leftover bytes follow the fill, kept values do not.
    std::string seen = "Multiply(n) gave " + written_number(first.product) + " and Sum(n) " + written_number(first.sum) +
                       ", not 0";
    bool follows_fill = false;
#if defined(__GLIBC__)
    leave_a_pair(probe);
    mallopt(M_PERTURB, 0x3c);
    Reading second;
    const bool read = read_new_pair(probe, second);
    const char* const fill = std::getenv("MALLOC_PERTURB_");
    mallopt(M_PERTURB, fill ? std::atoi(fill) : 0);
    if (!read) return;
    follows_fill = !second.same_as(first);
    if (follows_fill) {
        seen += ", and " + written_number(second.product) + " and " + written_number(second.sum) +
                " with freed memory filled with other bytes";
    }
#endif
    if (!follows_fill && first.product == 12.0 && first.sum == 7.0) {
        probe.fail_check("after a reload, a new pair reads the values of a pair made before the unload (" + seen +
                         "): the module kept state across the unload; keep every module-wide object inside the "
                         "module, so that unloading ends it");
    } else {
        probe.fail_check("after a reload, a new pair starts with leftover bytes (" + seen +
                         "): InitializeClass does not zero the memory of a new pair");
    }
}

}  // namespace check
