// pairgen against a plain model: every input is a sequence of operations whose handles are issued
// ones (live or stale, replayed at will), altered ones or any 64 bits, run on a freshly loaded
// module and checked after every step. Live pairs are left for the unload to release.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "generation_model.h"
#include "host_loader.h"

namespace {

double make_handle(Bytes& in, const std::vector<double>& issued) {
    const std::uint8_t form = in.byte();
    const double h = issued.empty() ? 0x1p24 : issued[in.byte() % issued.size()];
    const double k = in.byte();
    switch (form % 8) {
        case 0: return in.raw_double();
        case 1: return h + k / 256.0;                       // a fraction
        case 2: return h + 0x1p24 * (k - 128);              // another generation of the slot
        case 3: return -h;
        case 4: return std::floor(h / 0x1p24) * 0x1p24 + in.byte() % 8;  // a low slot at h's generation
        case 5: {
            const double specials[] = {NAN, -NAN, INFINITY, -INFINITY, 0x1p46, 0x1p46 - 1, 0.0, -0.0};
            return specials[static_cast<int>(k) % 8];
        }
        default: return h;  // issued: live or stale
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = HostModule::beside_executable("pairgen");
    HostModule module;  // loaded afresh for every input
    PairExports pair;
    if (!module.open(path) || !pair.bind(module)) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), module.error().c_str());
        std::abort();
    }
    GenerationModel model;
    std::vector<double> issued;
    Bytes in{data, size};
    while (in.size > 0) {
        const std::uint8_t op = in.byte() % 5;
        if (op == 0) {
            const double made = pair.InitializeClass();
            model.learn(made);  // a new slot's first generation
            const double expected = model.initialize();
            check_result("pairgen", "InitializeClass", 0, made, expected);
            issued.push_back(expected);
            continue;
        }
        const double h = make_handle(in, issued);
        switch (op) {
            case 1:
                check_result("pairgen", "DeleteClass", h, pair.DeleteClass(h), 0.0);
                model.remove(h);
                break;
            case 2: {
                const double a = in.raw_double(), b = in.raw_double();
                check_result("pairgen", "SetValues", h, pair.SetValues(h, a, b), 0.0);
                model.set_values(h, a, b);
                break;
            }
            case 3: check_result("pairgen", "Multiply", h, pair.Multiply(h), model.multiply(h)); break;
            default: check_result("pairgen", "Sum", h, pair.Sum(h), model.sum(h)); break;
        }
    }
    return 0;
}
