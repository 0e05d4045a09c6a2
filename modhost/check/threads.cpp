// With --threads: the pair protocol and the text exports from many threads at once.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_parser.h"
#include "checks.h"

namespace check {

namespace {

constexpr int kThreads = 8;

// Wrong results from threads: counted, and the first one kept to be named.
class Wrong {
public:
    void report(const std::string& what) {
        // Relaxed: a count, read after join(), which orders it; the first message has its mutex.
        if (count_.fetch_add(1, std::memory_order_relaxed) == 0) {
            const std::lock_guard lock(mutex_);
            first_ = what;
        }
    }
    int count() const { return count_.load(std::memory_order_relaxed); }
    const std::string& first() const { return first_; }

private:
    std::atomic<int> count_{0};
    std::mutex mutex_;
    std::string first_;
};

// Each thread makes, sets, reads and deletes pairs of its own, with values unique to it and to
// the round, so that a pair that reads another's values, or two values from different writes,
// shows; without --trusted-handles it also replays its deleted handles.
void pairs_from_threads(Probe& probe, const std::string& path) {
    PairExports pair;
    HostModule again;
    if (!again.open(path) || !pair.bind(again)) {
        probe.fail_check("cannot bind the pair exports");
        return;
    }
    const int rounds = repeats(probe.options(), 20000);
    constexpr int kKept = 4;
    const bool replay = !probe.options().trusted;
    Wrong wrong;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            struct Kept {
                double handle, a, b;
            };
            std::vector<Kept> kept;
            double stale = 0.0;
            for (int round = 0; round < rounds; ++round) {
                const double a = t * 1048576.0 + round, b = 1.0 + (t * 64 + round % 64) / 1024.0;
                const double h = pair.InitializeClass();
                pair.SetValues(h, a, b);
                if (pair.Multiply(h) != a * b || pair.Sum(h) != a + b) {
                    // One finding a pair: it is not kept to be found wrong again.
                    wrong.report("a new pair read values it was not given (thread " + std::to_string(t) + ")");
                    pair.DeleteClass(h);
                    continue;
                }
                kept.push_back({h, a, b});
                if (kept.size() > kKept) {
                    const Kept old = kept.front();
                    kept.erase(kept.begin());
                    if (pair.Multiply(old.handle) != old.a * old.b || pair.Sum(old.handle) != old.a + old.b) {
                        wrong.report("a pair lost its values to another thread's calls (thread " + std::to_string(t) + ")");
                    }
                    pair.DeleteClass(old.handle);
                    if (replay && stale != 0.0) {
                        pair.SetValues(stale, -1.0, -1.0);
                        pair.DeleteClass(stale);
                    }
                    stale = old.handle;
                }
            }
            for (const Kept& k : kept) pair.DeleteClass(k.handle);
        });
    }
    for (std::thread& thread : threads) thread.join();
    if (wrong.count() > 0) {
        probe.fail_check(std::to_string(wrong.count()) + " wrong result(s) from " + std::to_string(kThreads) +
                         " threads each on pairs of its own: " + wrong.first() +
                         "; make the exports safe to call from many threads (or leave --threads out)");
    }
    probe.note(std::to_string(kThreads) + " threads x " + std::to_string(rounds) + " pairs" +
               (replay ? ", deleted handles replayed" : ""));
}

bool takes_or_returns_text(const Export& e) {
    return e.signature.result == 's' || e.signature.arguments.find('s') != std::string::npos;
}

// Each thread calls every export that takes or returns a text, with texts of its own, and checks
// each result against what the same call gave on one thread; a text result again before this
// thread's next call, after a yield and, in its first rounds, once another thread's call has run
// after it: a result kept in one buffer for all threads is overwritten by that call, and a module-wide
// buffer that an export writes its argument into gives one thread another's result.
void texts_from_threads(Probe& probe) {
    const int rounds = repeats(probe.options(), 2000);
    constexpr int kSets = 4;
    // Each thread's first rounds wait for another thread's later call before their re-check
    // (a wait costs a turn of the scheduler on a busy machine); the others run free, so that
    // calls overlap as much as they can.
    constexpr int kWaitingRounds = 8;
    const Export* maker = probe.maker();
    const Kind* made = maker != nullptr ? probe.kind(maker->signature.makes) : nullptr;
    for (const Export& e : probe.exports()) {
        if (!takes_or_returns_text(e)) continue;
        // An object for each thread, or shared by turns where the kind's limit is lower; ended
        // once the threads are done.
        std::vector<double> handles;
        const bool text_result = e.signature.result == 's';
        // The arguments of each thread's sets, and what one thread alone got for each (which
        // also makes any buffer as large as it needs before the threads start).
        struct Set {
            std::vector<std::string> texts;
            std::vector<RawArgument> arguments;
            std::string expected;
            double number = 0.0;
            bool null = false;
            bool judged = true;  // the same call gave the same result twice on one thread
        };
        std::vector<std::vector<Set>> sets(kThreads, std::vector<Set>(kSets));
        for (int t = 0; t < kThreads; ++t) {
            if (maker != nullptr && (made == nullptr || handles.size() < made->at_most(kThreads))) {
                handles.push_back(probe.call(*maker, {}));
            }
            const double handle = handles.empty() ? 0.0 : handles[static_cast<std::size_t>(t) % handles.size()];
            for (int k = 0; k < kSets; ++k) {
                Set& set = sets[static_cast<std::size_t>(t)][static_cast<std::size_t>(k)];
                set.arguments = filled(e, std::string::npos, {}, handle);
                set.texts.reserve(set.arguments.size());
                for (std::size_t i = 0; i < set.arguments.size(); ++i) {
                    if (!set.arguments[i].is_text) continue;
                    set.texts.push_back("thread " + std::to_string(t) + ", set " + std::to_string(k) + ", place " +
                                        std::to_string(i) + std::string(static_cast<std::size_t>(8 * k), '.'));
                    set.arguments[i].text = set.texts.back().c_str();
                }
                for (int time = 0; time < 2; ++time) {
                    if (text_result) {
                        const char* result = probe.call_text(e, set.arguments);
                        const std::string got = result ? result : "";
                        if (time == 1) set.judged = set.null == (result == nullptr) && set.expected == got;
                        set.null = result == nullptr;
                        set.expected = got;
                    } else {
                        const double got = probe.call(e, set.arguments);
                        if (time == 1) set.judged = same(got, set.number);
                        set.number = got;
                    }
                }
            }
        }
        Wrong wrong;
        // Calls begun and calls returned, counted around each call: once more calls have returned
        // than had begun when a thread's call returned, one that began after it has run.
        std::atomic<long> begun{0}, returned{0};
        std::atomic<int> running{kThreads}, waiting{0};
        // Once a result was wrong, threads no longer wait for each other: the calls still overlap,
        // as they would in a host (a module-wide object they corrupt breaks at unload), at full
        // speed. Relaxed: it only ends waits.
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < rounds; ++round) {
                    const Set& set = sets[static_cast<std::size_t>(t)][static_cast<std::size_t>(round % kSets)];
                    // Sequentially consistent, with the load of `begun` below: a call not counted
                    // there began after this thread's call returned.
                    begun.fetch_add(1);
                    const char* result = nullptr;
                    double number = 0.0;
                    if (text_result) {
                        result = call_export<const char*>(e.address, set.arguments, 0);
                    } else {
                        number = call_export<double>(e.address, set.arguments, 0);
                    }
                    // Release: pairs with the acquire load of a thread that waits for this call.
                    returned.fetch_add(1, std::memory_order_release);
                    if (!set.judged) continue;
                    if (text_result ? (result == nullptr) != set.null || (result != nullptr && set.expected != result)
                                    : !same(number, set.number)) {
                        wrong.report(std::string(text_result ? "a text" : "a") + " result of " + e.name +
                                     " is not what the same call gave on one thread (thread " + std::to_string(t) + ")" +
                                     (text_result ? "" : ": it keeps its argument in storage that another thread's call "
                                                         "writes"));
                        stop.store(true, std::memory_order_relaxed);
                        continue;
                    }
                    if (result == nullptr) continue;
                    std::this_thread::yield();  // the other threads' calls, before this one's next
                    if (round < kWaitingRounds) {
                        // Another thread's call, begun after this one returned, before this
                        // thread's next; unless every thread still running waits so. Relaxed for
                        // `waiting` and `running`: they only end a wait that nothing else would
                        // end, and no data is read on the strength of them.
                        const long seen = begun.load();
                        waiting.fetch_add(1, std::memory_order_relaxed);
                        while (returned.load(std::memory_order_acquire) <= seen &&
                               waiting.load(std::memory_order_relaxed) < running.load(std::memory_order_relaxed) &&
                               !stop.load(std::memory_order_relaxed)) {
                            std::this_thread::yield();
                        }
                        waiting.fetch_sub(1, std::memory_order_relaxed);
                    }
                    if (set.expected != result) {
                        wrong.report("a text result of " + e.name + " changed before its thread's next call: another "
                                     "thread's call overwrote it (thread " + std::to_string(t) + ")");
                        stop.store(true, std::memory_order_relaxed);
                        continue;
                    }
                }
                running.fetch_sub(1, std::memory_order_relaxed);
            });
        }
        for (std::thread& thread : threads) thread.join();
        if (made != nullptr && made->ender != nullptr) {
            for (double handle : handles) probe.call(*made->ender, {number(handle)});
        }
        if (wrong.count() > 0) {
            probe.fail_check(std::to_string(wrong.count()) + " wrong " + (text_result ? "text " : "") + "result(s) from " +
                             std::to_string(kThreads) + " threads: " + wrong.first() +
                             "; keep a result per thread and no argument in shared storage (or leave --threads out for "
                             "a module whose calls must not overlap)");
        }
    }
}

}  // namespace

void check_threads(Probe& probe) {
    if (!open_or_fail(probe)) return;
    bool texts = false, threaded = false;
    for (const Export& e : probe.exports()) texts = texts || takes_or_returns_text(e);
    // A race detector does not follow the ordering that atomics give, by which a registry such as
    // the kit's hands a slot from thread to thread: objects from threads are judged by their
    // results (in the check's own run), and the detector watches the exports that take or return
    // a text.
    const bool race_detector = probe.options().analyzer == "helgrind" || probe.options().analyzer == "drd";
    if (probe.is_pair_module()) {
        // Pairs from threads are judged by their results: first, on one thread, that they are right.
        probe.road();
        const double live = probe.call("InitializeClass", {}, "l");
        probe.call("SetValues", {live, 5.0, 6.0});
        const bool road = road_holds(probe, live, "calling from threads");
        probe.call("DeleteClass", {live});
        if (road && race_detector) {
            probe.note("the pair exports from threads are judged by their results, not by the race detector");
        } else if (road) {
            probe.loop("pairs made, used and deleted by " + std::to_string(kThreads) + " threads at once");
            pairs_from_threads(probe, probe.options().path);
            threaded = true;
        }
    }
    if (race_detector) {
        if (!probe.kinds().empty()) probe.note("objects from threads are judged by their results, not by the race detector");
    } else {
        threaded = objects_from_threads(probe) || threaded;
    }
    if (texts) {
        probe.loop("exports that take or return a text called from " + std::to_string(kThreads) + " threads");
        texts_from_threads(probe);
        probe.note(std::to_string(kThreads) + " threads calling the exports that take or return a text");
        threaded = true;
    }
    // Overlapping calls that corrupt a module-wide object (a string two calls assigned at once)
    // often end the process only when it is released: at the unload, or at a later free.
    if (threaded) {
        probe.stage("after the calls from " + std::to_string(kThreads) + " threads had returned, at the module's unload "
                    "(its static destructors) or after it, where state that overlapping calls corrupted (a module-wide "
                    "object written by two calls at once) is released; guard shared state, or leave --threads out");
    }
    probe.close();
}

}  // namespace check
