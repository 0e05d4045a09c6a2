// A host whose global objects outlive the modules' own static objects. Each Holder is constructed
// before its module is loaded, so at exit it is destroyed after the module's static objects (on
// ELF systems; on Windows a DLL's objects go after the program's), and its destructor still calls
// the module, as an object that frees its pair when it goes would. Every export must then name
// nothing: no freed memory read or written (valgrind), nothing allocated, and these results.
// The modules are never closed: they stay until the process ends.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "host_loader.h"

namespace {

int failures = 0;

void check(bool ok, const char* module, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "exit_calls: %s: %s\n", module, what);
        ++failures;
    }
}

struct Holder {
    const char* module = nullptr;
    bool releases_live_pairs = false;  // whether the module frees pairs left live when it goes
    PairExports pair;
    double kept = 0.0, deleted = 0.0;

    ~Holder() {
        if (pair.InitializeClass == nullptr) return;
        check(pair.Sum(kept) == 0.0 || pair.Sum(kept) == 7.0, module, "Sum of the kept pair is neither 0 nor 7");
        // Whether the module's objects are gone (ELF) or not yet (Windows), a new pair can only be
        // refused, or made and deleted again.
        const double made = pair.InitializeClass();
        pair.DeleteClass(made);
        pair.SetValues(kept, 1.0, 2.0);
        pair.Multiply(kept);
        pair.DeleteClass(kept);
        check(pair.Sum(kept) == 0.0 && pair.Multiply(deleted) == 0.0, module, "a deleted pair still has values");
        if (failures != 0) std::_Exit(1);  // the last word: exit has begun, main has returned
    }
};

Holder pairgen_holder, pairslots_holder;

// A module of two registries, one of which nothing used before the module's objects went: on ELF
// systems, where those are gone by now, it must refuse to create (0.0) and allocate nothing
// (valgrind), although it was never released itself. (On Windows the module's objects go later.)
struct SpareHolder {
    double(DBLKIT_CALL* spare_new)(void) = nullptr;
    ~SpareHolder() {
#if defined(_WIN32)
        const bool refused = true;
#else
        const bool refused = spare_new == nullptr || spare_new() == 0.0;
#endif
        if (!refused) {
            std::fprintf(stderr, "exit_calls: registry_probe: a registry unused until exit created\n");
            std::_Exit(1);
        }
    }
} spare_holder;

// numtext's kept text, called for at exit after the module's objects went (ELF): the text must
// read as a text (empty, or the joined one where the module's objects go later, as on Windows),
// with nothing freed twice, no freed memory read and nothing allocated (valgrind).
struct TextHolder {
    dblkit_SampleFunctionCharArrays_fn join = nullptr;
    ~TextHolder() {
        if (join == nullptr) return;
        for (int i = 0; i < 2; ++i) {
            const std::string text = join("x", "y");
            if (text != "" && text != "xy") {
                std::fprintf(stderr, "exit_calls: numtext: the text at exit is \"%s\"\n", text.c_str());
                std::_Exit(1);
            }
        }
    }
} text_holder;

// Modules opened for the rest of the process: their storage is never destroyed, so no close runs.
HostModule& open_for_good(const char* name) {
    alignas(HostModule) static unsigned char storage[4][sizeof(HostModule)];
    static int used = 0;
    auto* module = new (storage[used++]) HostModule;
    if (!module->open(HostModule::beside_executable(name))) {
        std::fprintf(stderr, "exit_calls: cannot load %s: %s\n", name, module->error().c_str());
        std::exit(1);
    }
    return *module;
}

void fill(Holder& holder, const char* name, bool releases_live_pairs) {
    holder.module = name;
    holder.releases_live_pairs = releases_live_pairs;
    if (!holder.pair.bind(open_for_good(name))) {
        std::fprintf(stderr, "exit_calls: %s lacks an export\n", name);
        std::exit(1);
    }
    if (releases_live_pairs) {
        for (int i = 0; i < 5000; ++i) holder.pair.SetValues(holder.pair.InitializeClass(), i, 1.0);  // left live
    }
    holder.deleted = holder.pair.InitializeClass();
    holder.kept = holder.pair.InitializeClass();
    holder.pair.SetValues(holder.deleted, 5.0, 6.0);
    holder.pair.DeleteClass(holder.deleted);
    holder.pair.SetValues(holder.kept, 3.0, 4.0);
    check(holder.pair.Sum(holder.kept) == 7.0, name, "Sum before exit");
    if (!releases_live_pairs) holder.pair.DeleteClass(holder.kept);  // else valgrind reports it lost
}

}  // namespace

int main() {
    fill(pairgen_holder, "pairgen", true);
    fill(pairslots_holder, "pairslots", false);
    HostModule& probe = open_for_good("registry_probe");
    auto counter_new = probe.function<double(DBLKIT_CALL*)(void)>("CounterNew");
    spare_holder.spare_new = probe.function<double(DBLKIT_CALL*)(void)>("SpareNew");
    if (counter_new == nullptr || spare_holder.spare_new == nullptr) {
        std::fprintf(stderr, "exit_calls: registry_probe lacks an export\n");
        return 1;
    }
    counter_new();  // the module's first registry makes its releaser; the second stays unused
    text_holder.join = open_for_good("numtext").function<dblkit_SampleFunctionCharArrays_fn>("SampleFunctionCharArrays");
    if (text_holder.join == nullptr || std::string(text_holder.join("ab", "cd")) != "abcd") {
        std::fprintf(stderr, "exit_calls: numtext lacks SampleFunctionCharArrays or joins wrong\n");
        return 1;
    }
    std::printf("exit_calls: %s\n", failures == 0 ? "the holders now call their modules at exit" : "FAILED");
    return failures == 0 ? 0 : 1;
}
