// Uses every module hard, unloads it, and checks that it is gone. Run under valgrind, which then
// reports anything that a module allocated and left behind, reachable or lost.
#include <cstdio>
#include <string>
#include <vector>

#include "host_loader.h"
#include "owned_probe.h"

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "unload_check: %s\n", what.c_str());
        ++failures;
    }
}

void use_numtext() {
    HostModule module;
    NumtextExports numtext;
    check(module.open(HostModule::beside_executable("numtext")) && numtext.bind(module), "cannot load numtext: " + module.error());
    if (!numtext.SampleFunctionCharArrays) return;
    const std::string megabyte(1 << 20, 'm');
    const char* text = numtext.SampleFunctionCharArrays(megabyte.c_str(), megabyte.c_str());
    text = numtext.SampleFunctionCharArrays(text, text);  // 4 MiB, built from the previous result
    check(std::string(text).size() == 4u << 20, "numtext lost bytes");
    numtext.SampleFunctionNumbers(3.0, 4.0);
}

void use_pairs(const char* name) {
    HostModule module;
    PairExports pair;
    check(module.open(HostModule::beside_executable(name)) && pair.bind(module), std::string("cannot load ") + name + ": " + module.error());
    if (!pair.InitializeClass) return;
    std::vector<double> handles;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 50000; ++i) {
            handles.push_back(pair.InitializeClass());
            pair.SetValues(handles.back(), i, 2.0);
        }
        // Against the values each handle was given: two handles naming one pair would differ.
        for (std::size_t i = 0; i < handles.size(); ++i) {
            const double value = static_cast<double>(i);
            check(pair.Sum(handles[i]) == value + 2.0 && pair.Multiply(handles[i]) == 2.0 * value,
                  std::string(name) + " lost a value");
        }
        for (double h : handles) pair.DeleteClass(h);
        handles.clear();
    }
}

}  // namespace

// pairgen keeps its pairs in its own blocks: pairs left live go with the module.
void leave_pairgen_pairs_live() {
    HostModule module;
    PairExports pair;
    check(module.open(HostModule::beside_executable("pairgen")) && pair.bind(module), "cannot load pairgen: " + module.error());
    if (!pair.InitializeClass) return;
    for (int i = 0; i < 10000; ++i) pair.SetValues(pair.InitializeClass(), i, 1.0);
}

// Objects that own heap blocks, left live in an OwnedRegistry: the unload destroys them.
void leave_owned_objects() {
    HostModule module;
    check(module.open(HostModule::beside_executable("owned_probe")), "cannot load owned_probe: " + module.error());
#define KIT_OWNED_BIND(result, name, parameters, signature) \
    auto name = module.function<result(DBLKIT_CALL*) parameters>(#name); \
    if (name == nullptr) return check(false, "owned_probe lacks " #name);
    OWNED_PROBE_EXPORTS(KIT_OWNED_BIND)
#undef KIT_OWNED_BIND
    (void)OwnedHold;
    (void)OwnedOpen;
    std::vector<double> handles;
    for (int i = 0; i < 500; ++i) handles.push_back(OwnedNew(-1));
    for (std::size_t i = 0; i < handles.size(); i += 2) OwnedFree(handles[i]);
    for (double h : handles) OwnedUse(h);
    check(OwnedCount(2) == 0.0, "owned_probe saw a fault");
}

int main() {
    use_numtext();
    for (const char* name : {"pairslots", "pairaddr", "pairbits", "pairgen"}) use_pairs(name);
    leave_pairgen_pairs_live();
    leave_owned_objects();
    check(!HostModule::is_loaded(HostModule::beside_executable("owned_probe")), "owned_probe is still loaded after close");
    for (const char* name : {"numtext", "pairslots", "pairaddr", "pairbits", "pairgen"}) {
        check(!HostModule::is_loaded(HostModule::beside_executable(name)), std::string(name) + " is still loaded after close");
    }
    std::printf("unload_check: %s\n", failures == 0 ? "all modules used, unloaded and gone" : "FAILED");
    return failures == 0 ? 0 : 1;
}
