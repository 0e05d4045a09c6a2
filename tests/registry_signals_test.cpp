// Creations from a signal handler that interrupted its own thread inside the registry: the module
// registry_probe_signals raises SIGUSR1 at the point a case arms (the key's making, a change of the
// thread's own list, the block lock, the shared heap's lock), and the handler creates. Such a
// creation must return, with an object of its own or 0.0: never wait for what its own thread
// holds, never take the slot that the interrupted creation is taking. Each case runs in a child
// process, which a limit on its CPU time ends if a creation waits (the registry's waits spin).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/time.h>
#include <unistd.h>
#endif

#include "kit_test.h"
#include "registry_probe.h"

namespace {

struct SignalCase {
    const char* name;
    int before;          // creations made before the point is armed
    const char* point;   // where the signal arrives, in the next creation
    const char* nested;  // armed by the handler before it creates (a second signal inside its creation)
    std::vector<bool> objects;  // what each of the handler's creations gets: an object, or 0.0
};

const SignalCase kCases[] = {
    // The module's first creation is making the thread key: the handler's creation goes through
    // the shared heap (it used to wait for the key, for ever).
    {"KeyBeingMade", 0, "key", nullptr, {true}},
    // The thread is taking a slot from its own list: the handler's creation must not take it too
    // (the list is marked busy: without the mark both get the same slot).
    {"OwnListChanging", 1, "list", nullptr, {true}},
    // The thread holds the block lock, making its heap or adding a block: the handler's creation
    // needs that lock and fails (it used to wait for ever).
    {"BlockLockMakingAHeap", 0, "block lock", nullptr, {false}},
    {"BlockLockAddingABlock", 4096, "block lock", nullptr, {false}},
    // A first handler creates through the shared heap (its thread's list is busy), and a second
    // signal arrives while it holds the shared heap's lock: the second fails, the first goes on.
    {"SharedLockHeldByTheSameThread", 1, "list", "shared lock", {true, false}},
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

#if !defined(_WIN32)
struct Probe {
#define KIT_PROBE_POINTER(result, name, parameters, signature) result(DBLKIT_CALL* name) parameters = nullptr;
    REGISTRY_PROBE_EXPORTS(KIT_PROBE_POINTER)
    REGISTRY_PROBE_SIGNAL_EXPORTS(KIT_PROBE_POINTER)
#undef KIT_PROBE_POINTER
};

// What the handler reaches: globals.
Probe probe;
const SignalCase* running = nullptr;
volatile std::sig_atomic_t handled = 0, inside = 0, unnested = 0;
double made_in_handler[2] = {};

void on_signal(int) {
    const int depth = handled;
    handled = depth + 1;
    if (depth != inside) unnested = 1;  // a second signal that came after the first handler returned
    inside = inside + 1;
    if (depth == 0 && running->nested != nullptr) probe.SignalArm(running->nested);
    made_in_handler[depth] = probe.CounterNew();
    inside = inside - 1;
}

void on_time_limit(int) {
    static const char kWaited[] = "a creation waited for ever (10 s of CPU time)\n";
    if (write(2, kWaited, sizeof kWaited - 1) < 0) {}
    _exit(1);
}

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "%s: %s\n", running->name, why);
    std::_Exit(1);
}

// In a child process: the case, then its checks; exits 0 if they hold.
[[noreturn]] void run_case(const SignalCase& c) {
    running = &c;
    // A creation waiting for its own thread never returns: this ends the child. CPU time, not wall
    // time, so that a busy machine or an emulator that runs the child slowly does not end it.
    std::signal(SIGPROF, on_time_limit);
    const itimerval limit{{0, 0}, {10, 0}};
    setitimer(ITIMER_PROF, &limit, nullptr);
    HostModule module;
    if (!module.open(HostModule::beside_executable("registry_probe_signals"))) fail(module.error().c_str());
#define KIT_PROBE_BIND(result, name, parameters, signature)              \
    probe.name = module.function<result(DBLKIT_CALL*) parameters>(#name); \
    if (probe.name == nullptr) fail("an export is missing");
    REGISTRY_PROBE_EXPORTS(KIT_PROBE_BIND)
    REGISTRY_PROBE_SIGNAL_EXPORTS(KIT_PROBE_BIND)
#undef KIT_PROBE_BIND
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_NODEFER;  // a second signal may arrive inside the handler
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);

    std::vector<double> objects;
    for (int i = 0; i < c.before; ++i) objects.push_back(probe.CounterNew());
    probe.SignalArm(c.point);
    const double made = probe.CounterNew();
    if (handled != static_cast<int>(c.objects.size()) || unnested) fail("the signals did not arrive at their points");
    if (made == 0.0) fail("the interrupted creation failed");
    objects.push_back(made);
    for (std::size_t i = 0; i < c.objects.size(); ++i) {
        if (c.objects[i] && made_in_handler[i] == 0.0) fail("a handler's creation failed");
        if (!c.objects[i] && made_in_handler[i] != 0.0) fail("a handler's creation passed a lock its thread holds");
        if (c.objects[i]) objects.push_back(made_in_handler[i]);
    }
    // Each object its own: a count each, read back.
    for (std::size_t i = 0; i < objects.size(); ++i) probe.CounterSet(objects[i], static_cast<double>(i + 1));
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (probe.CounterCount(objects[i]) != static_cast<double>(i + 1)) fail("two creations got the same slot");
    }
    std::_Exit(0);
}
#endif

class RegistrySignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(RegistrySignals, HandlerCreationReturns) {
#if defined(_WIN32)
    GTEST_SKIP() << "no asynchronous signals: a handler runs on a thread of its own, or inside raise()";
#else
#if defined(__SANITIZE_THREAD__)
    if (GetParam().nested != nullptr) GTEST_SKIP() << "ThreadSanitizer delivers a signal raised in a handler after it returns";
    // ThreadSanitizer reports each allocation made in a handler, as a wait that would never end had
    // the handler interrupted malloc: the creations that allocate, which the guide names and
    // RegistryAllocator checks. Here the handler interrupts the registry, not malloc, so the child
    // (started afresh, to read the option) does not report them.
    const char* options = std::getenv("TSAN_OPTIONS");
    const std::string kept = options != nullptr ? options : "";
    setenv("TSAN_OPTIONS", (kept + ":report_signal_unsafe=0").c_str(), 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    EXPECT_EXIT(run_case(GetParam()), ::testing::ExitedWithCode(0), "");
#if defined(__SANITIZE_THREAD__)
    GTEST_FLAG_SET(death_test_style, "fast");
    setenv("TSAN_OPTIONS", kept.c_str(), 1);
#endif
#endif
}

INSTANTIATE_TEST_SUITE_P(Points, RegistrySignals, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SignalCase>& param) { return std::string(param.param.name); });

}  // namespace
