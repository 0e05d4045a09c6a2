// Seeded random sequences of calls on each declared kind of handle (make, write, read, end, use
// after the end, made-up handles), judged against a model of which objects are live and what each
// last read; then the places where slot tables break: past 1,024, 4,096 and 65,536 live objects,
// one place reused 70,000 times, ends in another order than makes. A failing sequence is shrunk to
// the shortest that still fails on a fresh load, and printed as calls that replay it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <unordered_set>
#include <string>
#include <vector>

#include "checks.h"
#include "handle_model.h"

namespace check {
namespace {

// splitmix64: the same numbers from a seed on every platform (the standard distributions are not).
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// "1st", "1025th".
std::string ordinal(std::size_t n) {
    const char* suffix = (n % 100 >= 11 && n % 100 <= 13) ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
    return std::to_string(n) + suffix;
}

enum class Op { Make, Write, Read, End, Stale, MadeUp };
struct Step {
    Op op;
    int object;    // the object by the step that made it (its variable is h<object>)
    double value;  // what a write writes, or the made-up handle
};

enum class Broken { None, Changed, SameHandle, Reports, Revived };
struct Found {
    Broken broken = Broken::None;
    std::string what;
};

constexpr std::size_t kMostLive = 12, kSteps = 40;

std::vector<Step> generate(std::uint64_t seed, bool trusted, std::size_t most_live) {
    Random random{seed};
    std::vector<Step> steps;
    std::vector<int> live, ended;
    int next = 0;
    double serial = 100.5;  // a half, so that no value written reads as a handle
    const double made_up[] = {std::bit_cast<double>(std::uint64_t{0x7ff8000000000001}),
                              std::bit_cast<double>(std::uint64_t{0x7ff0000000000001}),
                              std::bit_cast<double>(std::uint64_t{0xfff8000000000000}),
                              std::bit_cast<double>(std::uint64_t{0x7ff8000000000000}), HUGE_VAL, -HUGE_VAL};
    auto any_live = [&] { return live[random.below(live.size())]; };
    for (std::size_t i = 0; i < kSteps; ++i) {
        const std::size_t r = random.below(100);
        if (live.empty() || (r < 30 && live.size() < most_live)) {
            steps.push_back({Op::Make, next, serial++});
            live.push_back(next++);
        } else if (r < 50) {
            steps.push_back({Op::Write, any_live(), serial++});
        } else if (r < 68) {
            steps.push_back({Op::Read, any_live(), 0.0});
        } else if (r < 85) {
            const std::size_t at = random.below(live.size());
            steps.push_back({Op::End, live[at], 0.0});
            ended.push_back(live[at]);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (r < 97 && !ended.empty() && !trusted) {
            steps.push_back({Op::Stale, ended[random.below(ended.size())], serial++});
        } else if (!trusted) {
            steps.push_back({Op::MadeUp, -1, made_up[random.below(std::size(made_up))]});
        } else {
            steps.push_back({Op::Read, any_live(), 0.0});
        }
    }
    // The rest ended, in an order of their own.
    while (!live.empty()) {
        const std::size_t at = random.below(live.size());
        steps.push_back({Op::End, live[at], 0.0});
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return steps;
}

struct Object {
    double handle = 0.0;
    bool live = false, ended = false, reused = false;
    Reading reading, ended_reading;
};

// A reading as the transcript of a run keeps it, to compare two runs' readings.
std::string shown_reading(const Reading& reading) {
    std::string text;
    for (const Result1& r : reading) text += (r.is_text ? r.text : written_number(r.number)) + " ";
    return text;
}

// Runs `steps` on the loaded module; the first property they break, judged also on every live
// object at the end.
Found run(Probe& probe, const Readers& readers, const std::string& kind_name, const std::vector<Step>& steps,
          std::vector<std::string>* transcript = nullptr) {
    const Kind& kind = *probe.kind(kind_name);
    const bool trusted = probe.options().trusted;
    std::map<int, Object> objects;
    auto variable = [](int id) { return std::string("h").append(std::to_string(id)); };
    auto judge_live = [&](int id, Object& o) -> Found {
        const std::string wrong = reading_changed(o.reading, read(probe, readers, kind, o.handle));
        if (wrong.empty()) return {};
        return {Broken::Changed, "the live object " + variable(id) + " changed behind it (" + wrong + ")"};
    };
    for (const Step& step : steps) {
        const auto found = objects.find(step.object);
        Object* o = found == objects.end() ? nullptr : &found->second;
        switch (step.op) {
            case Op::Make: {
                if (o != nullptr) break;
                const double h = probe.call(*kind.maker, {}, variable(step.object));
                for (auto& [id, other] : objects) {
                    if (other.live && same(other.handle, h)) {
                        probe.unreproducible();  // a handle's value is this run's
                        return {Broken::SameHandle, variable(step.object) + " = " + kind.maker->name +
                                                        "() gave the handle of the live object " + variable(id) + " (" +
                                                        written_number(h) + ")"};
                    }
                    if (other.ended && same(other.handle, h)) other.reused = true;  // ids reused: no longer stale
                }
                Object& made = objects[step.object];
                made.handle = h;
                made.live = true;
                // A value of its own, so that what reads it tells it apart.
                write(probe, readers, kind, h, step.value);
                made.reading = read(probe, readers, kind, h);
                if (transcript != nullptr) transcript->push_back(shown_reading(made.reading));
                break;
            }
            case Op::Write:
                if (o == nullptr || !o->live) break;
                write(probe, readers, kind, o->handle, step.value);
                o->reading = read(probe, readers, kind, o->handle);
                if (transcript != nullptr) transcript->push_back(shown_reading(o->reading));
                break;
            case Op::Read:
                if (o == nullptr || !o->live) break;
                if (Found f = judge_live(step.object, *o); f.broken != Broken::None) return f;
                break;
            case Op::End:
                if (o == nullptr || !o->live) break;
                probe.call(*kind.ender, {number(o->handle)});
                o->live = false;
                o->ended = true;
                if (!trusted) o->ended_reading = read(probe, readers, kind, o->handle);
                break;
            case Op::Stale: {
                if (o == nullptr || !o->ended || o->reused || trusted) break;
                const Reading before = read(probe, readers, kind, o->handle);
                // Read through, it tells apart no live object; written through, it keeps nothing.
                const Object* named = nullptr;
                int named_id = 0, alike = 0;
                for (const auto& [id, other] : objects) {
                    if (other.live && !other.reading.empty() && same_reading(other.reading, before)) {
                        named = &other;
                        named_id = id;
                        ++alike;
                    }
                }
                if (named != nullptr && alike == 1) {
                    if (const std::string wrong = reading_changed(o->ended_reading, before); !wrong.empty()) {
                        return {Broken::Reports, "the ended handle " + variable(step.object) + " reads the live object " +
                                                     variable(named_id) + " (" + wrong + ", as " + variable(named_id) +
                                                     " does)"};
                    }
                }
                write(probe, readers, kind, o->handle, step.value);
                if (const std::string wrong = reading_changed(before, read(probe, readers, kind, o->handle)); !wrong.empty()) {
                    return {Broken::Revived, "a write through the ended handle " + variable(step.object) +
                                                 " is read back through it (" + wrong + "): the ended object still takes writes"};
                }
                if (static_cast<long long>(step.value) % 2 == 1) probe.call(*kind.ender, {number(o->handle)});
                break;
            }
            case Op::MadeUp: {
                if (trusted) break;
                // One that reads as a live object names it (a module may read a NaN as id 0): not
                // written through.
                const Reading through = read(probe, readers, kind, step.value);
                bool names_live = false;
                for (const auto& [id, other] : objects) names_live = names_live || (other.live && same_reading(other.reading, through));
                if (names_live) break;
                write(probe, readers, kind, step.value, 97.5);
                probe.call(*kind.ender, {number(step.value)});
                break;
            }
        }
    }
    for (auto& [id, o] : objects) {
        if (!o.live) continue;
        if (Found f = judge_live(id, o); f.broken != Broken::None) return f;
    }
    return {};
}

// A fresh load of the module, each call not written out (a trial of the shrinking).
Found run_fresh(Probe& probe, const Readers& readers, const std::string& kind, const std::vector<Step>& steps) {
    probe.close();
    if (!probe.open()) return {};
    probe.loop("a sequence tried on a fresh load while shrinking a failing one");
    return run(probe, readers, kind, steps);
}

// Delta debugging over the steps: the shortest sequence (by removing runs of steps, then single
// ones) that still breaks the same property on a fresh load.
std::vector<Step> shrink(Probe& probe, const Readers& readers, const std::string& kind, std::vector<Step> steps,
                         Broken broken) {
    std::size_t parts = 2;
    int trials = 0;
    while (steps.size() >= 2 && trials < 3000) {
        const std::size_t chunk = std::max<std::size_t>(1, steps.size() / parts);
        bool removed = false;
        for (std::size_t from = 0; from < steps.size() && trials < 3000; from += chunk) {
            std::vector<Step> fewer(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(from));
            fewer.insert(fewer.end(), steps.begin() + static_cast<std::ptrdiff_t>(std::min(from + chunk, steps.size())),
                         steps.end());
            ++trials;
            if (run_fresh(probe, readers, kind, fewer).broken == broken) {
                steps = std::move(fewer);
                parts = std::max<std::size_t>(parts - 1, 2);
                removed = true;
                break;
            }
        }
        if (removed) continue;
        if (chunk == 1) break;
        parts = std::min(parts * 2, steps.size());
    }
    return steps;
}

// The random sequences of one kind: false once one failed (its finding made).
bool random_sequences(Probe& probe, const Readers& readers, const Kind& kind, std::uint64_t seed, int count) {
    const std::string name = kind.name;
    for (int i = 0; i < count; ++i) {
        const std::vector<Step> steps =
            generate(seed * 1000003u + static_cast<std::uint64_t>(i), probe.options().trusted, kind.at_most(kMostLive));
        probe.road();
        std::vector<std::string> transcript;
        Found found = run(probe, readers, name, steps, &transcript);
        if (found.broken == Broken::None) {
            // The first sequence again on a fresh load: the same readings.
            if (i != 0) continue;
            std::vector<std::string> again;
            probe.close();
            if (!probe.open()) return false;
            probe.loop("the first sequence again, on a fresh load of the module");
            run(probe, readers, name, steps, &again);
            for (std::size_t at = 0; at < transcript.size(); ++at) {
                if (at < again.size() && again[at] == transcript[at]) continue;
                probe.fail_check("seed " + std::to_string(seed) + ", sequence 0 of " + name +
                                 ": run again on a fresh load of the module, its reading number " + std::to_string(at + 1) +
                                 " is " + (at < again.size() ? again[at] : std::string("missing")) + "where the first run read " +
                                 transcript[at] + "(results that follow something other than the calls)");
                return false;
            }
            continue;
        }
        // Shrunk where it fails alone, on a fresh load; else told as it came, after those before it.
        std::vector<Step> shortest = steps;
        const bool alone = run_fresh(probe, readers, name, steps).broken == found.broken;
        if (alone) shortest = shrink(probe, readers, name, steps, found.broken);
        probe.close();
        if (!probe.open()) return false;
        probe.road();
        const std::vector<Step>& shown = alone ? shortest : steps;
        Found again = alone ? run(probe, readers, name, shown) : found;
        if (again.broken == Broken::None) again = found;  // not seen again: told as first found
        if (!alone) probe.unreproducible();
        probe.fail("seed " + std::to_string(seed) + ", sequence " + std::to_string(i) + " of " + name + ": " + again.what +
                   (alone ? " (shrunk from " + std::to_string(steps.size()) + " steps to " + std::to_string(shown.size()) + ")"
                          : " (only after the sequences before it)"));
        return false;
    }
    return true;
}

// The calls of the edges, made straight through the exports' addresses (they are many, and are
// replayed by the check in one process anyway), and a reading kept small.
struct Quick {
    std::vector<std::uint64_t> bits;
    std::vector<std::string> texts;
    bool operator==(const Quick&) const = default;
};
struct Direct {
    const Probe& probe;
    const Kind& kind;
    std::vector<const Export*> readers, writers;

    Direct(const Probe& p, const Kind& k, const Readers& all) : probe(p), kind(k), readers(all.of(k)) {
        for (const Export* e : k.takers) {
            if (!all.reads(e)) writers.push_back(e);
        }
    }
    double make() const { return make_directly(probe, *kind.maker); }
    void write(double h, double value) const {
        std::string text;
        for (const Export* w : writers) {
            if (w->signature.result == 's') {
                call_export<const char*>(w->address, writing(*w, h, value, text), 0);
            } else {
                call_export<double>(w->address, writing(*w, h, value, text), 0);
            }
        }
    }
    Quick read(double h) const {
        Quick quick;
        for (const Export* r : readers) {
            if (r->signature.result == 's') {
                const char* text = call_export<const char*>(r->address, filled(*r, std::string::npos, {}, h), 0);
                quick.texts.push_back(text == nullptr ? "null" : quote_text(text));
            } else {
                quick.bits.push_back(bits_of(call_export<double>(r->address, filled(*r, std::string::npos, {}, h), 0)));
            }
        }
        return quick;
    }
    void end(double h) const { call_export<double>(kind.ender->address, {number(h)}, 0); }
    // "VecSum(4097) gave 7, not 1000.5", or empty where the two agree.
    std::string changed(const Quick& before, const Quick& now, double h) const {
        std::size_t b = 0, t = 0;
        for (const Export* r : readers) {
            const std::string call = r->name + "(" + written_number(h) + (r->signature.arguments.size() > 1 ? ", ...)" : ")");
            if (r->signature.result == 's') {
                if (before.texts[t] != now.texts[t]) return call + " gave " + now.texts[t] + ", not " + before.texts[t];
                ++t;
            } else {
                if (before.bits[b] != now.bits[b]) {
                    return call + " gave " + written_number(std::bit_cast<double>(now.bits[b])) + ", not " +
                           written_number(std::bit_cast<double>(before.bits[b]));
                }
                ++b;
            }
        }
        return {};
    }
};

// With as many live as the kind's limit: making one more fails with the failure value (NaN)
// and a reason, and, once one is ended, making one succeeds again. False once it failed.
bool past_the_limit(Probe& probe, const Direct& direct, const Kind& kind, double& last) {
    const std::string most = std::to_string(kind.limit);
    const Export* last_error = probe.find("DblkitLastError");
    if (last_error != nullptr) call_export<const char*>(last_error->address, {}, 0);  // forgets an earlier failure
    const double past = direct.make();
    if (!std::isnan(past)) {
        probe.fail_check("with " + most + " " + kind.name + " objects live, the limit the module declares, " + kind.maker->name +
                         " made one more (" + written_number(past) + ") where it must fail with NaN");
        return false;
    }
    if (last_error != nullptr) {
        const char* reason = call_export<const char*>(last_error->address, {}, 0);
        if (reason == nullptr || *reason == '\0') {
            probe.fail_check("with " + most + " " + kind.name + " objects live, the limit the module declares, " +
                             kind.maker->name + " failed with no reason given by " + last_error->name);
            return false;
        }
    }
    direct.end(last);
    const double again = direct.make();
    if (std::isnan(again)) {
        probe.fail_check("with " + most + " " + kind.name + " objects live, one ended, " + kind.maker->name +
                         " still failed: the limit counts objects that are no longer live");
        return false;
    }
    // In the ended one's place, with the same value, so that the others are judged as before.
    direct.write(again, 1000.5 + static_cast<double>(kind.limit - 1));
    last = again;
    return true;
}

// Many live objects, one place reused, ends in another order than makes.
void slot_edges(Probe& probe, const Readers& readers, const Kind& kind, std::uint64_t seed, bool small) {
    const bool trusted = probe.options().trusted;
    const std::size_t most = small ? 4097 : 65537;
    probe.loop("up to " + std::to_string(most) + " live " + kind.name + " objects, each written a value of its own");
    const Direct direct(probe, kind, readers);
    struct Made {
        double handle;
        Quick reading;
    };
    std::vector<Made> made;
    made.reserve(most);
    std::unordered_set<std::uint64_t> handles(most * 2);
    auto judge_all = [&](const std::string& when) {
        for (std::size_t i = 0; i < made.size(); ++i) {
            const std::string wrong = direct.changed(made[i].reading, direct.read(made[i].handle), made[i].handle);
            if (!wrong.empty()) {
                probe.fail_check("the " + ordinal(i + 1) + " live " + kind.name + " object changed " + when + " (" + wrong + ")");
                return false;
            }
        }
        return true;
    };
    for (std::size_t edge : {std::size_t{1025}, std::size_t{4097}, std::size_t{65537}}) {
        if (kind.limit != 0 && edge > kind.limit) edge = kind.limit;  // its limit, in place of the edges past it
        if (edge > most || edge <= made.size()) break;
        while (made.size() < edge) {
            const double h = direct.make();
            if (!handles.insert(bits_of(h)).second) {
                probe.fail_check("the " + ordinal(made.size() + 1) + " " + kind.name + " object got the handle of a live one (" +
                                 written_number(h) + "): its place in the table is taken");
                return;
            }
            direct.write(h, 1000.5 + static_cast<double>(made.size()));
            made.push_back({h, direct.read(h)});
        }
        if (!judge_all("once " + std::to_string(edge) + " were live")) return;
    }
    if (kind.limit != 0 && made.size() == kind.limit && !past_the_limit(probe, direct, kind, made.back().handle)) return;
    if (!judge_all("after one more was made than the limit allows")) return;
    // Ended half in a random order, then the rest last to first; the others keep their values.
    Random random{seed};
    for (std::size_t n = made.size() / 2; n > 0; --n) {
        const std::size_t at = random.below(made.size());
        direct.end(made[at].handle);
        std::swap(made[at], made.back());
        made.pop_back();
    }
    if (!judge_all("after half the others were ended in a random order")) return;
    while (!made.empty()) {
        direct.end(made.back().handle);
        made.pop_back();
    }

    // One place made and ended again and again with three objects live: no handle comes back
    // (a stale copy would name the new object), and the three keep their values.
    const int reuses = small ? 5000 : 70000;
    const std::size_t others = kind.at_most(4) - 1;
    probe.loop("one " + kind.name + " place reused " + std::to_string(reuses) + " times with " + std::to_string(others) +
               " objects live");
    for (std::size_t i = 0; i < others; ++i) {
        const double h = direct.make();
        direct.write(h, 500.5 + static_cast<double>(i));
        made.push_back({h, direct.read(h)});
    }
    std::unordered_set<std::uint64_t> ended(static_cast<std::size_t>(reuses) * 2);
    double last = 0.0;
    for (int i = 0; i < reuses; ++i) {
        const double h = direct.make();
        if (!trusted && ended.count(bits_of(h)) != 0) {
            if (same(h, last)) {
                probe.warn("an ended " + kind.name + " handle comes back as the next object's handle (" + written_number(h) +
                           "): ids are reused by design, so a stale handle names the new object");
            } else {
                probe.fail_check("after " + std::to_string(i) + " " + kind.name + " objects made and ended in one place, " +
                                 kind.maker->name + " gave the handle of an ended one again (" + written_number(h) +
                                 "): the handle's generation wraps, and a stale copy names the new object");
            }
            break;
        }
        direct.write(h, 2000.5 + i);
        direct.end(h);
        ended.insert(bits_of(h));
        last = h;
    }
    judge_all("while one place was reused");
    for (const Made& m : made) direct.end(m.handle);
}

}  // namespace

void check_sequences(Probe& probe) {
    if (!open_or_fail(probe)) return;
    const Readers readers = find_readers(probe);
    const std::uint64_t seed = probe.options().seed;
    // Under an emulator every call costs many times more.
    const bool small = !probe.options().emulator.empty();
    const int count = small ? 30 : 200;
    int kinds = 0;
    std::vector<std::string> names;
    for (const Kind& k : probe.kinds()) {
        if (k.maker != nullptr && k.ender != nullptr) names.push_back(k.name);
    }
    for (const std::string& name : names) {
        if (!random_sequences(probe, readers, *probe.kind(name), seed, count)) break;
        slot_edges(probe, readers, *probe.kind(name), seed, small);
        if (probe.failed()) break;
        ++kinds;
    }
    if (!probe.failed()) {
        std::string limits;
        for (const Kind& k : probe.kinds()) {
            if (k.limit != 0) limits += (limits.empty() ? "" : ", ") + k.name + " " + std::to_string(k.limit);
        }
        probe.note("seed " + std::to_string(seed) + ": " + std::to_string(count) + " sequences of " + std::to_string(kSteps) +
                   " steps and the slot-table edges (" + (small ? "4,097" : "65,537") + " live objects, one place reused " +
                   (small ? "5,000" : "70,000") + " times) for each of " + std::to_string(kinds) + " kind(s)" +
                   (limits.empty() ? "" : "; as many live as each stated limit allows, and one more refused (" + limits + ")"));
    }
    probe.close();
}

}  // namespace check
