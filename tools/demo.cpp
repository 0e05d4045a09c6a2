// kit_demo: a small host that loads the modules by path and walks them, printing every call.
#include <cstdio>
#include <string>

#include "host_loader.h"

namespace {

// Puts the executable's folder before the platform file name, so modules are found beside kit_demo
// whatever the working directory; on failure prints the loader's reason.
bool open_beside(HostModule& module, const char* name) {
    const std::string path = HostModule::executable_dir() + HostModule::file_name(name);
    if (module.open(path)) return true;
    std::fprintf(stderr, "kit_demo: cannot load %s: %s\n", path.c_str(), module.error().c_str());
    return false;
}

// Each call owns its HostModule, closed by its destructor on return, so the pair modules are
// loaded one at a time and put through the same export sequence.
bool walk_pairs(const char* name) {
    HostModule module;
    PairExports pair;
    if (!open_beside(module, name)) return false;
    if (!pair.bind(module)) {
        std::fprintf(stderr, "kit_demo: %s: %s\n", name, module.error().c_str());
        return false;
    }
    std::printf("%s\n", name);
    const double h = pair.InitializeClass();
    std::printf("  InitializeClass()       = %.17g\n", h);
    std::printf("  SetValues(h, 3, 4)      = %g\n", pair.SetValues(h, 3.0, 4.0));
    std::printf("  Multiply(h)             = %g\n", pair.Multiply(h));
    std::printf("  Sum(h)                  = %g\n", pair.Sum(h));
    std::printf("  DeleteClass(h)          = %g\n", pair.DeleteClass(h));
    // A fresh handle after DeleteClass, printed with 17 significant digits like the first so the
    // two doubles can be compared exactly.
    std::printf("  InitializeClass()       = %.17g\n", pair.InitializeClass());
    return true;
}

bool show_numtext() {
    HostModule module;
    NumtextExports numtext;
    if (!open_beside(module, "numtext")) return false;
    if (!numtext.bind(module)) {
        std::fprintf(stderr, "kit_demo: numtext: %s\n", module.error().c_str());
        return false;
    }
    std::printf("numtext\n");
    std::printf("  SampleFunctionNumbers(3, 4)     = %g\n", numtext.SampleFunctionNumbers(3.0, 4.0));
    const char* text = numtext.SampleFunctionCharArrays("Hello, ", "world");
    std::printf("  SampleFunctionCharArrays(\"Hello, \", \"world\") = \"%s\"\n", text);
    text = numtext.SampleFunctionCharArrays(text, text);
    std::printf("  SampleFunctionCharArrays(last, last)          = \"%s\"\n", text);
    return true;
}

}  // namespace

int main() {
    bool ok = walk_pairs("pairslots");
    // The walk comes before && ok so every module is tried even after an earlier failure; main
    // returns 1 if any failed.
    ok = walk_pairs("pairaddr") && ok;
    ok = walk_pairs("pairbits") && ok;
    ok = show_numtext() && ok;
    return ok ? 0 : 1;
}
