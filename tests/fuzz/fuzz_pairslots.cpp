// pairslots against a plain model of its registry: every input is a sequence of operations with
// arbitrary double handles, run on a freshly loaded module and checked after every step.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "host_loader.h"
#include "registry_model.h"

namespace {

// A handle for the model's table in one of many forms, or any 64 bits at all.
double make_handle(Bytes& in, const RegistryModel& model) {
    const std::uint8_t form = in.byte();
    const double id = in.byte() % (model.slots.size() + 2);
    const double k = in.byte();
    switch (form % 8) {
        case 0: return in.raw_double();
        case 1: return id + k / 256.0;                       // fraction
        case 2: return id + 4294967296.0 * (k + 1);          // wrapped past 2^32
        case 3: return id - 4294967296.0 * (k + 1) - 0.5;    // negative, wrapped
        case 4: return id == 0 ? -k / 256.0 : -(4294967296.0 - id);
        case 5: {
            const double specials[] = {NAN, -NAN, INFINITY, -INFINITY, 0x1p63, -0x1p63, 1e300, -0.0};
            return specials[static_cast<int>(k) % 8];
        }
        default: return id;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = HostModule::beside_executable("pairslots");
    HostModule module;  // loaded afresh for every input
    PairExports pair;
    if (!module.open(path) || !pair.bind(module)) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), module.error().c_str());
        std::abort();
    }
    RegistryModel model;
    Bytes in{data, size};
    auto check = [](const char* what, double h, double got, double expected) {
        check_result("pairslots", what, h, got, expected);
    };
    while (in.size > 0) {
        const std::uint8_t op = in.byte() % 5;
        if (op == 0) {
            const double expected = model.initialize();
            check("InitializeClass", 0, pair.InitializeClass(), expected);
            continue;
        }
        const double h = make_handle(in, model);
        switch (op) {
            case 1:
                check("DeleteClass", h, pair.DeleteClass(h), 0.0);
                model.remove(h);
                break;
            case 2: {
                const double a = in.raw_double(), b = in.raw_double();
                check("SetValues", h, pair.SetValues(h, a, b), 0.0);
                model.set_values(h, a, b);
                break;
            }
            case 3: check("Multiply", h, pair.Multiply(h), model.multiply(h)); break;
            default: check("Sum", h, pair.Sum(h), model.sum(h)); break;
        }
    }
    for (std::size_t id = 0; id < model.slots.size(); ++id) pair.DeleteClass(static_cast<double>(id));
    return 0;
}
