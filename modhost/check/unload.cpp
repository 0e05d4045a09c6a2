// After the last close the module is gone, and a fresh load starts fresh.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "call_parser.h"
#include "checks.h"

namespace check {

void check_unload(Probe& probe) {
    if (!open_or_fail(probe)) return;
    probe.road();
    const Export* maker = probe.maker();
    const double handle = maker ? probe.call(*maker, {}, "h") : 0.0;
    if (probe.is_pair_module()) probe.call("SetValues", {handle, 3.0, 4.0});
    touch_every_export(probe, handle);
    probe.close();
    if (HostModule::is_loaded(probe.options().path)) {
        probe.fail_plain("the module is still loaded after its last close: a GNU unique symbol (build with "
                         "-fno-gnu-unique, as dblkit_add_module does) or a thread_local object with a destructor "
                         "keeps it; a host cannot unload or reload it");
        return;
    }
    if (!open_or_fail(probe)) return;
    if (probe.is_pair_module()) {
        probe.road();
        const double fresh = probe.call("InitializeClass", {}, "h");
        const double product = probe.call("Multiply", {fresh}), sum = probe.call("Sum", {fresh});
        if (product != 0.0 || sum != 0.0) {
            probe.fail("after a reload, a new pair reads " + written_number(product) + " and " + written_number(sum) +
                       ", not 0: the module kept state across the unload");
        }
        probe.call("DeleteClass", {fresh});
    }
    probe.close();
}


}  // namespace check
