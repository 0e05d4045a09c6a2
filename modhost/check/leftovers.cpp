// Nothing of the module runs or stays open after its unload: no thread it started, no callback
// that a thread which called it runs at its exit (a key's destructor, a fiber-local callback), no
// descriptor it opened.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "process_view.h"

namespace check {
namespace {

// How long a thread that the module stopped at unload may take to leave the thread list.
constexpr auto kThreadEnd = std::chrono::milliseconds(500);

std::set<unsigned long> without(std::set<unsigned long> threads, const std::set<unsigned long>& others) {
    for (const unsigned long id : others) threads.erase(id);
    return threads;
}

// Every export called once, with a new object's handle where the module makes objects.
void call_every_export(Probe& probe) {
    const Export* maker = probe.maker();
    const double handle = maker ? probe.call(*maker, {}) : 0.0;
    touch_every_export(probe, handle);
    if (maker != nullptr && maker->name == "InitializeClass") probe.call("DeleteClass", {handle});
}

}  // namespace

void check_leftovers(Probe& probe) {
    const Baseline& before = baseline();
    if (!open_or_fail(probe)) return;
    constexpr int kCallers = 2;
    probe.loop(std::to_string(kCallers) + " threads call every export, the module unloads, then they end");

    // Threads that call the module one after the other, then wait, until after the unload, to end.
    std::mutex mutex;
    std::condition_variable changed;
    int turn = 0;
    bool end = false;
    std::set<unsigned long> callers;  // all under `mutex`
    std::vector<std::thread> threads;
    for (int t = 0; t < kCallers; ++t) {
        threads.emplace_back([&, t] {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return turn == t; });
            callers.insert(this_thread_id());
            call_every_export(probe);  // one thread at a time uses the probe
            ++turn;
            changed.notify_all();
            changed.wait(lock, [&] { return end; });
        });
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return turn == kCallers; });
    call_every_export(probe);
    const std::size_t started = without(without(process_threads(), before.threads), callers).size();

    probe.stage("the module's unload");
    probe.close();
    probe.stage("a thread the module started is still running after unload, and crashed in its code, which is gone");
    std::set<unsigned long> left = without(without(process_threads(), before.threads), callers);
    for (const auto deadline = std::chrono::steady_clock::now() + kThreadEnd;
         !left.empty() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        left = without(without(process_threads(), before.threads), callers);
    }
    if (!left.empty()) {
        probe.fail_check("a thread the module started is still running after unload (" + std::to_string(left.size()) +
                         " thread" + (left.size() == 1 ? "" : "s") +
                         "): stop and join every thread it starts before it unloads");
    }

    probe.stage("a thread that called the module crashed at its exit after the unload (a thread-exit callback of "
                "the module, such as a thread-specific key's destructor, was not removed at unload)");
    end = true;
    changed.notify_all();
    lock.unlock();
    for (std::thread& thread : threads) thread.join();
    probe.stage("");

    if (const int open = open_descriptors() - before.descriptors; before.descriptors >= 0 && open > 0) {
        probe.fail_check(std::to_string(open) + " descriptor" + (open == 1 ? "" : "s") +
                         " that the module opened " + (open == 1 ? "is" : "are") +
                         " still open after unload: close what it opens when it unloads");
    }
    if (before.descriptors < 0) probe.note("descriptors are not counted here: the system does not tell their number");
    if (!threads_listed()) {
        probe.note("threads the module leaves running are not seen here (no thread list on this system)");
    } else if (started > 0 && left.empty()) {
        probe.note(std::to_string(started) + " thread(s) the module started, all ended at its unload");
    }
}

}  // namespace check
