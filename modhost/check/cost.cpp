// What a call costs does not grow with use: each pair export timed with 100 and with 100,000 pairs
// live. A module that searches its live pairs on each call (a list) fails, with both figures.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "checks.h"

namespace check {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFew = 100, kMany = 100000;
// A call may cost this many times more with many pairs live (fewer of them stay in the caches, a
// tree grows deeper), and must cost both that and this much more to be a finding: a list searched
// on each call costs about a thousand times more, tens of microseconds at the least. The figures
// are the least time over several batches, since a loaded machine only adds time.
constexpr double kFactor = 20.0;
constexpr double kMarginNs = 5000.0;
constexpr int kRepeats = 5;

double ns_since(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

std::string duration(double ns) {
    if (ns < 10000.0) return std::to_string(std::llround(ns)) + " ns";
    if (ns < 1e7) return std::to_string(std::llround(ns / 1e3)) + " us";
    return std::to_string(std::llround(ns / 1e6)) + " ms";
}

std::string grouped(std::size_t count) {
    const std::string digits = std::to_string(count);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

// The live pairs, and the exports timed on them.
class Pairs {
public:
    explicit Pairs(const PairExports& pair) : pair_(pair) {}

    void make(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            live_.push_back(pair_.InitializeClass());
            pair_.SetValues(live_.back(), static_cast<double>(live_.size()), 2.0);
        }
    }
    std::size_t size() const { return live_.size(); }

    // The time of one call of each export, in ns, the least over batches.
    std::vector<double> time_each() {
        step_ = live_.size() * 618 / 1000 + 1;  // calls spread over old and new pairs alike
        while (std::gcd(step_, live_.size()) != 1) ++step_;  // and no place twice in a batch
        std::vector<double> times;
        times.push_back(least([&](std::size_t n, std::size_t round) {  // InitializeClass
            remove(n, round);
            const Clock::time_point start = Clock::now();
            for (std::size_t i = 0; i < n; ++i) live_[place(i, round)] = pair_.InitializeClass();
            const double ns = ns_since(start);
            for (std::size_t i = 0; i < n; ++i) pair_.SetValues(live_[place(i, round)], 1.0, 2.0);
            return ns;
        }));
        times.push_back(least([&](std::size_t n, std::size_t round) {  // DeleteClass
            const double ns = remove(n, round);
            for (std::size_t i = 0; i < n; ++i) {
                live_[place(i, round)] = pair_.InitializeClass();
                pair_.SetValues(live_[place(i, round)], 1.0, 2.0);
            }
            return ns;
        }));
        times.push_back(least([&](std::size_t n, std::size_t round) {
            const Clock::time_point start = Clock::now();
            for (std::size_t i = 0; i < n; ++i) pair_.SetValues(live_[place(i, round)], 1.0, 2.0);
            return ns_since(start);
        }));
        for (HandleFn f : {pair_.Multiply, pair_.Sum}) {
            times.push_back(least([&](std::size_t n, std::size_t round) {
                const Clock::time_point start = Clock::now();
                volatile double sink = 0.0;
                for (std::size_t i = 0; i < n; ++i) sink = f(live_[place(i, round)]);
                (void)sink;
                return ns_since(start);
            }));
        }
        return times;
    }

private:
    std::size_t place(std::size_t i, std::size_t round) const { return (i * step_ + round * 7919) % live_.size(); }

    double remove(std::size_t n, std::size_t round) {
        const Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < n; ++i) pair_.DeleteClass(live_[place(i, round)]);
        return ns_since(start);
    }

    // The least time of one call over batches of `batch(n, round)`, which times n calls; n grows
    // until a whole batch, what it times and what it does around that, is long enough to time (at
    // most one call for each live pair).
    double least(const std::function<double(std::size_t, std::size_t)>& batch) {
        const std::size_t most = std::min<std::size_t>(4096, live_.size());
        std::size_t n = std::min<std::size_t>(16, most), round = 0;
        Clock::time_point start = Clock::now();
        double ns = batch(n, round++);
        while (ns_since(start) < 100000.0 && n < most) {
            n = std::min(n * 4, most);
            start = Clock::now();
            ns = batch(n, round++);
        }
        double best = ns / static_cast<double>(n);
        for (int r = 1; r < kRepeats; ++r) best = std::min(best, batch(n, round++) / static_cast<double>(n));
        return best;
    }

    const PairExports& pair_;
    std::vector<double> live_;
    std::size_t step_ = 1;
};

const char* const kNames[] = {"InitializeClass", "DeleteClass", "SetValues", "Multiply", "Sum"};

}  // namespace

void check_cost(Probe& probe) {
    PairExports pair;
    HostModule again;
    if (!bind_pair_module(probe, again, pair)) return;
    probe.loop(grouped(kFew) + " and then " + grouped(kMany) + " live pairs, each export timed");
    Pairs pairs(pair);
    pairs.make(kFew);
    const std::vector<double> few = pairs.time_each();
    // Growing stops early where making pairs already slows down, so that a slow module does not
    // take minutes to reach the full count.
    int slow_chunks = 0;
    while (pairs.size() < kMany && slow_chunks < 2) {
        const std::size_t chunk = std::min<std::size_t>(5000, kMany - pairs.size());
        const Clock::time_point start = Clock::now();
        pairs.make(chunk);
        const double per_pair = ns_since(start) / static_cast<double>(chunk), usual = few[0] + few[2];
        slow_chunks = per_pair > kFactor * usual && per_pair - usual > kMarginNs ? slow_chunks + 1 : 0;
    }
    std::vector<double> many = pairs.time_each();
    auto slower = [&](std::size_t e) { return many[e] > kFactor * few[e] && many[e] - few[e] > kMarginNs; };
    for (std::size_t e = 0; e < many.size(); ++e) {
        if (!slower(e)) continue;
        // Once more, so that a finding is never a burst of load on the machine.
        const std::vector<double> again_many = pairs.time_each();
        for (std::size_t x = 0; x < many.size(); ++x) many[x] = std::min(many[x], again_many[x]);
        break;
    }
    auto growth = [&](std::size_t e) { return (many[e] + 1.0) / (few[e] + 1.0); };
    std::string found;
    std::size_t worst = 0;
    for (std::size_t e = 0; e < many.size(); ++e) {
        if (growth(e) > growth(worst)) worst = e;
        if (!slower(e)) continue;
        found += (found.empty() ? "" : "; ") + std::string(kNames[e]) + " takes " + duration(few[e]) + " a call with " +
                 grouped(kFew) + " live pairs and " + duration(many[e]) + " with " + grouped(pairs.size());
    }
    if (!found.empty()) {
        probe.fail(found + ": each call searches the live pairs (a list?), so a host slows down as it keeps more; "
                           "find a pair from its handle in constant time (a table indexed by the handle)");
    } else {
        probe.note(std::string("at most ") + kNames[worst] + ": " + duration(few[worst]) + " a call with " +
                   grouped(kFew) + " live pairs, " + duration(many[worst]) + " with " + grouped(pairs.size()));
    }
    probe.close();
}

}  // namespace check
