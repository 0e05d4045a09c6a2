// Handles of every declared kind: made-up handles (small numbers, NaNs, infinities, -0, a live
// handle moved by one or with a bit flipped, a live handle of another kind), an ended handle
// before and after its place is reused, a second end. None may change or report a live object.
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_parser.h"
#include "checks.h"
#include "handle_model.h"

namespace check {
namespace {

// A live object of the scenario, by the variable its handle went to.
struct Live {
    std::string variable;
    double handle;
    const Kind* kind;
    Reading reading;
};

// The first live object whose reading changed, as "R(l1) gave 7, not 30", or empty.
std::string changed(Probe& probe, const Readers& readers, const std::vector<Live>& live, std::string& which) {
    for (const Live& l : live) {
        const std::string wrong = reading_changed(l.reading, read(probe, readers, *l.kind, l.handle));
        if (!wrong.empty()) {
            which = l.variable;
            return wrong;
        }
    }
    return {};
}

// The live object of `kind` (other than by its own handle) that `reading` is, where it tells
// that object apart from every other live one of its kind.
const Live* reported(const std::vector<Live>& live, const Kind& kind, const Reading& reading) {
    const Live* found = nullptr;
    for (const Live& l : live) {
        if (l.kind != &kind || l.reading.empty() || !same_reading(l.reading, reading)) continue;
        if (found != nullptr) return nullptr;  // two objects read alike: the reading names neither
        found = &l;
    }
    return found;
}

// Values a host could pass that no call made: each must name nothing or, read, a live object.
std::vector<Hostile> made_up_handles(double live, const std::vector<double>& other_kinds) {
    std::vector<Hostile> values = hostile_numbers();
    for (double small : {3.0, 4.0, 5.0, 8.0, 16.0, -2.0}) values.push_back({small, false});
    for (double near : {live + 1.0, live - 1.0, std::nextafter(live, 0.0), std::nextafter(live, 1e300)}) {
        values.push_back({near, false});
    }
    for (int bit = 0; bit < 64; ++bit) {
        values.push_back({std::bit_cast<double>(bits_of(live) ^ (std::uint64_t{1} << bit)), false});
    }
    for (double other : other_kinds) values.push_back({other, false});
    return values;
}

// The most objects of one kind live at once in a scenario below: three, and two more.
constexpr std::size_t kFewestLive = 5;

void check_kind(Probe& probe, const Readers& readers, const Kind& kind) {
    const bool trusted = probe.options().trusted;
    // The objects every scenario starts from: three of this kind and one of each other kind with a
    // maker, each given values of its own.
    probe.road();
    std::vector<Live> live;
    std::vector<double> other_kinds;
    auto make = [&](const Kind& k, const std::string& variable, double value) {
        const double h = probe.call(*k.maker, {}, variable);
        write(probe, readers, k, h, value);
        live.push_back({variable, h, &k, {}});
        return h;
    };
    for (int i = 0; i < 3; ++i) make(kind, std::string("l").append(std::to_string(i)), 2.5 + i);
    int others = 0;
    for (const Kind& k : probe.kinds()) {
        if (&k == &kind || k.maker == nullptr) continue;
        other_kinds.push_back(make(k, std::string("x").append(std::to_string(others)), 20.5 + others));
        ++others;
    }
    const std::vector<Line> setup = probe.scenario();
    for (Live& l : live) l.reading = read(probe, readers, *l.kind, l.handle);
    std::vector<std::string> named_live;

    // Made-up handles: read through each, then written and ended through it.
    for (const Hostile& h : made_up_handles(live[1].handle, other_kinds)) {
        if (trusted && !h.names_nothing_when_trusted) continue;
        bool is_live = false;
        for (const Live& l : live) is_live = is_live || same(l.handle, h.value);
        if (is_live) continue;
        probe.road(setup);
        const Reading through = read(probe, readers, kind, h.value);
        // Small handles can be guessed, and a live handle moved by a bit may name another (a
        // module may read a NaN as id 0): a reading that is a live object's is noted, and not
        // written through.
        if (const Live* l = reported(live, kind, through); l != nullptr) {
            named_live.push_back(written_number(h.value) + " (" + l->variable + ")");
            continue;
        }
        write(probe, readers, kind, h.value, 97.5);
        if (kind.ender != nullptr) probe.call(*kind.ender, {number(h.value)});
        std::string which;
        if (const std::string wrong = changed(probe, readers, live, which); !wrong.empty()) {
            probe.fail("the made-up handle " + written_number(h.value) + " reached the live object " + which + " (" +
                       wrong + ")");
        }
    }
    if (!named_live.empty()) {
        std::string list;
        for (const std::string& n : named_live) list += (list.empty() ? "" : ", ") + n;
        probe.note("the made-up " + kind.name + " handle(s) " + list + " name a live object (read, not written)");
    }
    if (kind.ender == nullptr) {
        probe.note(kind.name + ": no export ends one (~[" + kind.name + "]), so ended handles were not tried");
        return;
    }
    if (trusted) return;

    // An ended handle: what is written through it is not kept, and once its place is reused it
    // reaches nothing.
    probe.road(setup);
    const double s = probe.call(*kind.maker, {}, "s");
    write(probe, readers, kind, s, 50.5);
    probe.call(*kind.ender, {number(s)});
    const Reading ended = read(probe, readers, kind, s);
    write(probe, readers, kind, s, 97.5);
    if (const std::string wrong = reading_changed(ended, read(probe, readers, kind, s)); !wrong.empty()) {
        probe.fail("a write through the ended handle s is read back through it (" + wrong + "): " + kind.ender->name +
                   " left the object in place, or the write went to freed memory");
    }
    std::vector<Live> later = live;
    bool reused = false;
    // Eight later objects, or as many as the kind's limit leaves beside the three live ones.
    const int count = static_cast<int>(kind.at_most(live.size() + 8) - live.size());
    for (int i = 0; i < count; ++i) {
        const std::string variable = std::string("n").append(std::to_string(i));
        const double n = probe.call(*kind.maker, {}, variable);
        write(probe, readers, kind, n, 60.5 + i);
        later.push_back({variable, n, &kind, read(probe, readers, kind, n)});
        reused = reused || same(n, s);
    }
    if (reused) {
        probe.warn("an ended " + kind.name + " handle comes back as a new object's handle (" + written_number(s) +
                   "), so a stale handle names that object: ids are reused by design");
    } else {
        const Reading stale = read(probe, readers, kind, s);
        if (const Live* l = reported(later, kind, stale); l != nullptr && l->variable[0] == 'n') {
            if (const std::string wrong = reading_changed(ended, stale); !wrong.empty()) {
                probe.fail("the ended handle s reads the later object " + l->variable + " (" + wrong + ", as " +
                           l->variable + " does): the handle names the place, not the object");
            }
        }
        write(probe, readers, kind, s, 97.5);
        probe.call(*kind.ender, {number(s)});
        std::string which;
        if (const std::string wrong = changed(probe, readers, later, which); !wrong.empty()) {
            probe.fail("a stale handle (s, ended) reached the live object " + which + " (" + wrong + ")");
        }
    }
    for (std::size_t i = live.size(); i < later.size(); ++i) probe.call(*kind.ender, {number(later[i].handle)});

    // A second end of one handle: the next two objects are two, and keep their own values.
    probe.road(setup);
    const double a = probe.call(*kind.maker, {}, "a");
    probe.call(*kind.ender, {number(a)});
    probe.call(*kind.ender, {number(a)});
    const double c = probe.call(*kind.maker, {}, "c");
    const double d = probe.call(*kind.maker, {}, "d");
    if (same(c, d)) {
        probe.fail("after a second " + kind.ender->name + " of one handle, the next two objects get the same handle (c and "
                   "d are " + written_number(c) + "): the place was freed twice and is handed out twice");
        return;
    }
    write(probe, readers, kind, c, 70.5);
    const Reading c_reading = read(probe, readers, kind, c);
    write(probe, readers, kind, d, 71.5);
    std::vector<Live> after = live;
    after.push_back({"c", c, &kind, c_reading});
    std::string which;
    if (const std::string wrong = changed(probe, readers, after, which); !wrong.empty()) {
        probe.fail("after a second " + kind.ender->name + " of one handle, the live object " + which +
                   " changed behind it (" + wrong + ")");
    }
}

// A call made straight through the export's address, from any thread: its result as text.
std::string raw_result(const Export& e, const std::vector<RawArgument>& arguments) {
    if (e.signature.result == 's') {
        const char* text = call_export<const char*>(e.address, arguments, 0);
        return text == nullptr ? std::string("null") : quote_text(text);
    }
    return written_number(call_export<double>(e.address, arguments, 0));
}

struct RawObjects {
    const Probe& probe;
    const Kind& kind;
    std::vector<const Export*> readers, writers;

    double make() const { return make_directly(probe, *kind.maker); }
    void write(double h, double value) const {
        std::string text;
        for (const Export* w : writers) raw_result(*w, writing(*w, h, value, text));
    }
    // "VecSum(h) gave 5" for each reader, joined.
    std::string read(double h) const {
        std::string reading;
        for (const Export* r : readers) reading += r->name + " gave " + raw_result(*r, filled(*r, std::string::npos, {}, h)) + "; ";
        return reading;
    }
    void end(double h) const { call_export<double>(kind.ender->address, {number(h)}, 0); }
};

}  // namespace

bool objects_from_threads(Probe& probe) {
    constexpr int kMostThreads = 8, kMostEach = 100, kRounds = 10;
    const Readers readers = find_readers(probe);
    bool any = false;
    for (const Kind& kind : probe.kinds()) {
        if (kind.maker == nullptr || kind.ender == nullptr || readers.of(kind).empty()) continue;
        // Each thread's objects are live at once: as many as the kind's limit allows.
        const std::size_t live_most = kind.at_most(kMostThreads * kMostEach);
        const int thread_count = static_cast<int>(std::min<std::size_t>(kMostThreads, live_most));
        const int each = static_cast<int>(std::min<std::size_t>(kMostEach, live_most / static_cast<std::size_t>(thread_count)));
        RawObjects objects{probe, kind, readers.of(kind), {}};
        for (const Export* e : kind.takers) {
            if (!readers.reads(e)) objects.writers.push_back(e);
        }
        probe.loop(kind.name + " objects made and written on one of " + std::to_string(thread_count) +
                   " threads, read and ended on another");
        // What each value reads as, on one thread first.
        auto value_of = [](int thread, int i) { return 1000.5 + thread * 1000 + i; };
        std::vector<std::string> expected(static_cast<std::size_t>(thread_count * each));
        for (int t = 0; t < thread_count; ++t) {
            for (int i = 0; i < each; ++i) {
                const double h = objects.make();
                objects.write(h, value_of(t, i));
                expected[static_cast<std::size_t>(t * each + i)] = objects.read(h);
                objects.end(h);
            }
        }
        std::vector<std::vector<double>> made(thread_count);
        std::atomic<int> wrong{0};
        std::mutex first_mutex;
        std::string first;
        auto judge = [&](int t, int i, const std::string& seen, const char* where) {
            const std::string& right = expected[static_cast<std::size_t>(t * each + i)];
            if (seen == right) return;
            if (wrong.fetch_add(1) == 0) {
                const std::lock_guard<std::mutex> lock(first_mutex);
                first = std::string(where) + ": " + seen + "where one thread alone had " + right;
            }
        };
        for (int round = 0; round < kRounds && wrong.load() == 0; ++round) {
            std::vector<std::thread> threads;
            for (int t = 0; t < thread_count; ++t) {
                threads.emplace_back([&, t] {
                    made[static_cast<std::size_t>(t)].clear();
                    for (int i = 0; i < each; ++i) {
                        const double h = objects.make();
                        objects.write(h, value_of(t, i));
                        made[static_cast<std::size_t>(t)].push_back(h);
                        judge(t, i, objects.read(h), "read on the thread that made it");
                    }
                });
            }
            for (std::thread& thread : threads) thread.join();
            threads.clear();
            for (int t = 0; t < thread_count; ++t) {
                threads.emplace_back([&, t] {
                    const int from = (t + 1) % thread_count;
                    for (int i = 0; i < each; ++i) {
                        const double h = made[static_cast<std::size_t>(from)][static_cast<std::size_t>(i)];
                        judge(from, i, objects.read(h), "read on another thread");
                        objects.end(h);
                    }
                });
            }
            for (std::thread& thread : threads) thread.join();
        }
        if (wrong.load() > 0) {
            probe.fail_check(std::to_string(wrong.load()) + " wrong result(s) from " + std::to_string(thread_count) + " threads, each making " +
                             kind.name + " objects that another ends (" + first + ")");
        } else {
            probe.note(std::to_string(thread_count) + " threads making " + kind.name + " objects that another reads and ends");
        }
        any = true;
    }
    return any;
}

void check_handles(Probe& probe) {
    if (!open_or_fail(probe)) return;
    const Readers readers = find_readers(probe);
    int judged = 0;
    for (const Kind& kind : probe.kinds()) {
        if (kind.maker == nullptr) {
            probe.note(kind.name + ": no export makes one (>[" + kind.name + "]), so its handles were not tried");
            continue;
        }
        if (kind.limit != 0 && kind.limit < kFewestLive) {
            probe.note(kind.name + ": its limit of " + std::to_string(kind.limit) + " live objects is below the " +
                       std::to_string(kFewestLive) + " these scenarios keep, so its handles were not tried");
            continue;
        }
        check_kind(probe, readers, kind);
        ++judged;
        if (readers.of(kind).empty()) {
            probe.note(kind.name + ": no export reads one (gives the same result twice and depends on what was written), "
                       "so a changed object could not be seen");
        }
    }
    if (probe.options().trusted) {
        probe.note("ended handles and made-up handles that could name an object not tried (--trusted-handles)");
    }
    probe.close();
}

}  // namespace check
