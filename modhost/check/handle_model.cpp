/*
 * Sorts the functions that take a kind's handle into readers and writers by calling them through a
 * Probe, then uses that split to read an object's state into a Reading, write a value into it, and
 * compare two Readings. find_readers must run first, because read and write consult its Readers to
 * choose which takers to call. Each call's result becomes a Result1 that keeps a number or quoted
 * text, plus enough of the call to show it later: either the scenario's text, or the export and
 * its copied arguments.
 */
#include "handle_model.h"

#include <algorithm>

#include "call_parser.h"

namespace check {
namespace {

Result1 result_of(Probe& probe, const Export& e, const std::vector<RawArgument>& arguments) {
    Result1 r;
    // A text result is stored quoted, and a null result as the word null, so it compares and
    // prints the same way as any other text.
    if (e.signature.result == 's') {
        const char* text = probe.call_text(e, arguments);
        r.is_text = true;
        r.text = text == nullptr ? "null" : quote_text(text);
    } else {
        r.number = probe.call(e, arguments);
    }
    // In a loop the calls are not written out: the call is written when shown, its handle as a number.
    if (!probe.scenario().empty() && !probe.scenario().back().text.starts_with("(")) {
        r.call = probe.scenario().back().text;
    } else {
        r.from = &e;
        // At most kMaxArguments arguments are kept, and call_of shows only those.
        r.count = std::min(arguments.size(), kMaxArguments);
        std::copy_n(arguments.begin(), r.count, r.arguments);
    }
    return r;
}

bool same_result(const Result1& a, const Result1& b) {
    return a.is_text == b.is_text && (a.is_text ? a.text == b.text : same(a.number, b.number));
}

std::string shown(const Result1& r) { return r.is_text ? r.text : written_number(r.number); }

std::string call_of(const Result1& r) {
    if (r.from == nullptr) return r.call;
    std::string call = r.from->name + "(";
    for (std::size_t i = 0; i < r.count; ++i) {
        const RawArgument& a = r.arguments[i];
        call += (i == 0 ? "" : ", ") +
                (a.is_text ? (a.text == nullptr ? std::string("null") : quote_text(a.text)) : written_number(a.number));
    }
    return call + ")";
}

}  // namespace

// Arguments that write `value`: each double it, each text it written out (kept in `text`).
std::vector<RawArgument> writing(const Export& e, double handle, double value, std::string& text) {
    // Text arguments point into `text`, which becomes "v" followed by written_number(value), so
    // the caller's string must stay alive and unchanged until the call is made.
    text = std::string("v").append(written_number(value));
    std::vector<RawArgument> arguments = filled(e, std::string::npos, {}, handle);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i].is_text) {
            arguments[i].text = text.c_str();
        } else {
            arguments[i].number = value;
        }
    }
    return arguments;
}

Readers find_readers(Probe& probe) {
    Readers readers;
    for (const Kind& kind : probe.kinds()) {
        if (kind.maker == nullptr) continue;
        for (const Export* e : kind.takers) {
            probe.road();
            const double c = probe.call(*kind.maker, {}, "c");
            const std::vector<RawArgument> reading = filled(*e, std::string::npos, {}, c);
            // A taker that gives the same result twice in a row on a fresh handle may be a reader;
            // one whose result changes is not.
            const Result1 first = result_of(probe, *e, reading), second = result_of(probe, *e, reading);
            bool reader = same_result(first, second);
            if (reader) {
                // A reader's result follows what the others wrote: one that gives the same on an
                // object written to (SetValues' 0) tells nothing, and is a writer.
                const double d = probe.call(*kind.maker, {}, "d");
                std::string text;
                for (const Export* w : kind.takers) {
                    if (w != e) result_of(probe, *w, writing(*w, d, 7.5, text));
                }
                // After every other taker has written 7.5 into a second object, a reader must now
                // give something different: a getter giving 0 and then 7.5 is a reader, and one
                // giving 0 both times is not.
                reader = !same_result(first, result_of(probe, *e, filled(*e, std::string::npos, {}, d)));
                if (kind.ender != nullptr) probe.call(*kind.ender, {number(d)});
            }
            // The first object is ended here in every case; the second one exists only on the
            // reader path and is ended there.
            if (kind.ender != nullptr) probe.call(*kind.ender, {number(c)});
            if (reader) readers.names.insert(e->name);
        }
    }
    probe.road();
    return readers;
}

Reading read(Probe& probe, const Readers& readers, const Kind& kind, double handle) {
    Reading reading;
    for (const Export* e : readers.of(kind)) reading.push_back(result_of(probe, *e, filled(*e, std::string::npos, {}, handle)));
    return reading;
}

void write(Probe& probe, const Readers& readers, const Kind& kind, double handle, double value) {
    std::string text;
    for (const Export* e : kind.takers) {
        if (!readers.reads(e)) result_of(probe, *e, writing(*e, handle, value, text));
    }
}

bool same_reading(const Reading& a, const Reading& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_result(a[i], b[i])) return false;
    }
    return true;
}

std::string reading_changed(const Reading& before, const Reading& now) {
    for (std::size_t i = 0; i < before.size() && i < now.size(); ++i) {
        // Reports the first position whose results differ, comparing only as far as the shorter
        // Reading; the result is empty when no position differs.
        if (!same_result(before[i], now[i])) return call_of(now[i]) + " gave " + shown(now[i]) + ", not " + shown(before[i]);
    }
    return {};
}

}  // namespace check
