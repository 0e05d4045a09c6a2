// A C++17 host: dblkit::headers must leave it at C++17. It loads the series module by path.
#include <dblkit/dblkit.h>
#include <dlfcn.h>

#include <cstdio>

// Fails the build if the headers raised the language level, since C++17 compilers set __cplusplus
// to 201703L.
static_assert(__cplusplus == 201703L, "linking dblkit::headers changed the host's C++ standard");

typedef double(DBLKIT_CALL* series_new_fn)(void);
typedef double(DBLKIT_CALL* series_add_fn)(double, double);
typedef double(DBLKIT_CALL* series_mean_fn)(double);

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // RTLD_NOW resolves every symbol at load, so a missing one fails here with dlerror's message,
    // and RTLD_LOCAL keeps the module's symbols out of the global namespace.
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto series_new = reinterpret_cast<series_new_fn>(dlsym(module, "SeriesNew"));
    auto series_add = reinterpret_cast<series_add_fn>(dlsym(module, "SeriesAdd"));
    auto series_mean = reinterpret_cast<series_mean_fn>(dlsym(module, "SeriesMean"));
    if (series_new == nullptr || series_add == nullptr || series_mean == nullptr) return 1;
    double s = series_new();
    series_add(s, 2.0);
    series_add(s, 4.0);
    double mean = series_mean(s);
    std::printf("mean %g\n", mean);
    // Exits 0 only if the mean of 2 and 4 comes back as exactly 3; exit 2 means wrong arguments
    // and 1 a load or lookup failure.
    return mean == 3.0 ? 0 : 1;
}
