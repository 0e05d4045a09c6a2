// What the handle checks (handles, sequences) know of an object: which exports read it (the same
// result twice, and a result that follows what was written) and which write it, and what it reads.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "probe.h"

namespace check {

// One export's result on one object, with the call as a replay prints it.
struct Result1 {
    std::string call;  // empty in a loop: written from the export and its arguments when shown
    const Export* from = nullptr;
    RawArgument arguments[kMaxArguments] = {};
    std::size_t count = 0;
    bool is_text = false;
    double number = 0.0;
    std::string text;
};
using Reading = std::vector<Result1>;

// The exports that read an object (by name, so that they hold across a reload); every other
// export that takes its kind (but the ender) writes it.
struct Readers {
    std::set<std::string, std::less<>> names;
    std::vector<const Export*> of(const Kind& kind) const {
        std::vector<const Export*> found;
        for (const Export* e : kind.takers) {
            if (names.count(e->name) != 0) found.push_back(e);
        }
        return found;
    }
    bool reads(const Export* e) const { return names.count(e->name) != 0; }
};

// Finds them on objects of their own, in a scenario of its own (ended again where the kind can be).
Readers find_readers(Probe& probe);
// Every reader of `kind` on `handle`, its other arguments 1 and "ab".
Reading read(Probe& probe, const Readers& readers, const Kind& kind, double handle);
// Every writer of `kind` on `handle`, each other double `value`, each text "ab".
void write(Probe& probe, const Readers& readers, const Kind& kind, double handle, double value);
// A writer's arguments: `handle` first, each other double `value`, each text `value` written out
// (kept in `text`).
std::vector<RawArgument> writing(const Export& e, double handle, double value, std::string& text);
bool same_reading(const Reading& a, const Reading& b);
// The first result of `now` that differs from `before`, as "R(l1) gave 7, not 30"; empty if none.
std::string reading_changed(const Reading& before, const Reading& now);

}  // namespace check
