/*
 * Holds the Probe and the helpers that the checks share. Probe::open binds the kit's exports and
 * the declared ones, then groups them into kinds, each with a maker, its takers and an ender.
 * Checks open the module through open_or_fail or open_pair_module and make their calls through the
 * probe. Each call passes through note_call, which adds a line to the scenario, writing handles by
 * their variable names. reproduce() then turns the scenario into a modhost command line, or into
 * an in-process check command when it cannot be replayed. Outcomes order findings with failures
 * first and render them as verdict lines or as tab-separated records.
 */
#include "probe.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "call_parser.h"
#include "process_view.h"
#include "time_limit.h"

namespace check {

// A nonempty word made only of the listed characters is left bare. Any other word goes in single
// quotes, with each ' written as '\'' so the shell joins the pieces: it's becomes 'it'\''s', and
// an empty word becomes ''.
std::string shell_quoted(const std::string& word) {
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./:=@+,") ==
                             std::string::npos) {
        return word;
    }
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<std::pair<std::string, std::string>> child_environment() {
#if defined(__GLIBC__)
    // Freed memory filled with 0xa5 (glibc), so that a text result pointing into it shows.
    return {{"MALLOC_PERTURB_", "165"}};
#else
    return {};
#endif
}

// Under an emulator the limit is six times longer: a 10 second timeout becomes 60.
double time_limit(const Options& options) { return options.timeout * (options.emulator.empty() ? 1.0 : 6.0); }

// Environment assignments first, then the emulator's words, then modhost, so the shell applies the
// assignments to the emulator's process.
std::string modhost_command(const Options& options) {
    std::string line;
    for (const auto& [name, value] : options.environment) line += name + "=" + shell_quoted(value) + " ";
    for (const std::string& word : options.emulator) line += shell_quoted(word) + " ";
    return line + "modhost";
}

namespace {

std::string limit_option(double seconds) {
    // No limit at all (zero or less) adds no option; %g writes 60.0 as "60".
    if (seconds <= 0.0) return "";
    char text[40];
    std::snprintf(text, sizeof text, " --timeout %g", seconds);
    return text;
}

}  // namespace

std::vector<std::string> limit_words(const Options& options) {
    std::vector<std::string> words;
    // Each limit as kind:most, the form that --limit takes back.
    for (const auto& [kind, most] : options.limits) words.push_back(kind + ":" + std::to_string(most));
    return words;
}

// The start of a modhost command line for this module: modhost [--sig ...] MODULE.
std::string modhost_line(const Options& options, double limit) {
    std::string line = modhost_command(options) + limit_option(limit);
    for (const std::string& sig : options.sig_words) line += " --sig " + shell_quoted(sig);
    return line + " " + shell_quoted(options.path);
}

// A command that reruns only this check inside modhost with the same options. sequences also gets
// the seed, so it makes the same calls again.
std::string in_process_line(const Options& options, const std::string& check, double limit) {
    std::string line = modhost_command(options) + " --check --only " + check + limit_option(limit);
    if (check == "sequences") line += " --seed " + std::to_string(options.seed);
    if (options.trusted) line += " --trusted-handles";
    if (options.threads) line += " --threads";
    for (const std::string& sig : options.sig_words) line += " --sig " + shell_quoted(sig);
    for (const std::string& most : limit_words(options)) line += " --limit " + most;
    for (const std::string& name : options.unchecked) line += " --unchecked " + shell_quoted(name);
    return line + " " + shell_quoted(options.path);
}

// A double as a call argument that reads back to the same bits.
std::string written_number(double value) {
    // to_chars writes the shortest text that round-trips. It is kept only if parse_number reads it
    // back to the same bits. A NaN always takes the bits form, so its sign and payload are kept.
    if (!std::isnan(value)) {
        char text[64];
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
        const std::string written(text, end);
        double back = 0.0;
        if (parse_number(written, back) && std::bit_cast<std::uint64_t>(back) == std::bit_cast<std::uint64_t>(value)) {
            return written;
        }
    }
    char bits[40];
    // For example, 1.0 is written as bits:0x3ff0000000000000.
    std::snprintf(bits, sizeof bits, "bits:0x%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
    return bits;
}

const char* verdict_word(Verdict verdict) {
    switch (verdict) {
        case Verdict::Ok: return "ok";
        case Verdict::Failed: return "FAILED";
        case Verdict::Warning: return "warning";
        case Verdict::Skipped: return "skipped";
    }
    return "?";
}

namespace {

// With others equal to 2, this appends " (and 2 more findings: --all-findings)"; the reproduce
// command comes last.
std::string finding_text(const Finding& finding, std::size_t others) {
    std::string text = finding.what;
    if (others > 0) {
        text += " (and " + std::to_string(others) + " more finding" + (others == 1 ? "" : "s") + ": --all-findings)";
    }
    if (!finding.reproduce.empty()) text += "; reproduce: " + finding.reproduce;
    return text;
}

}  // namespace

// stable_partition moves failures ahead of warnings and keeps their order, so the first finding
// found decides the verdict and the message. Without findings, the message is the notes joined by
// "; ".
Outcome outcome_of(std::vector<Finding> findings, const std::vector<std::string>& notes) {
    // Failures first, each kind in the order found.
    std::stable_partition(findings.begin(), findings.end(), [](const Finding& f) { return f.verdict == Verdict::Failed; });
    Outcome outcome;
    if (findings.empty()) {
        for (const std::string& n : notes) outcome.message += (outcome.message.empty() ? "" : "; ") + n;
        return outcome;
    }
    outcome.verdict = findings.front().verdict;
    outcome.message = finding_text(findings.front(), findings.size() - 1);
    outcome.findings = std::move(findings);
    return outcome;
}

std::string outcome_line(const std::string& name, const Outcome& outcome) {
    std::string line = std::string(verdict_word(outcome.verdict)) + " " + name;
    if (!outcome.message.empty()) line += ": " + outcome.message;
    return line;
}

// One line per finding, each without the count of others; with no findings, the single outcome
// line.
std::vector<std::string> finding_lines(const std::string& name, const Outcome& outcome) {
    if (outcome.findings.empty()) return {outcome_line(name, outcome)};
    std::vector<std::string> lines;
    for (const Finding& f : outcome.findings) {
        lines.push_back(std::string(verdict_word(f.verdict)) + " " + name + ": " + finding_text(f, 0));
    }
    return lines;
}

// Written as "failed " or "warning ", then the text, a tab and the reproduce command;
// read_finding_record parses this back.
std::string finding_record(const Finding& finding) {
    return std::string(finding.verdict == Verdict::Failed ? "failed " : "warning ") + finding.what + "\t" +
           finding.reproduce + "\n";
}

bool read_finding_record(const std::string& line, Finding& finding) {
    const bool failed = line.starts_with("failed "), warning = line.starts_with("warning ");
    if (!failed && !warning) return false;
    // 7 and 8 are the lengths of "failed " and "warning ".
    const std::string rest = line.substr(failed ? 7 : 8);
    // The last tab separates the two parts, so a tab inside the text stays in it; a line without a
    // tab is all text, with an empty reproduce command.
    const std::size_t tab = rest.rfind('\t');
    finding = {failed ? Verdict::Failed : Verdict::Warning, rest.substr(0, tab),
               tab == std::string::npos ? std::string() : rest.substr(tab + 1)};
    return true;
}

// The flag says whether a value is also passed where a handle goes under trusted handles. The
// first eight values carry it. two53 is 2^53; beyond it not every integer is a double, and two53 +
// 2.0 is the next double above it.
std::vector<Hostile> hostile_numbers() {
    auto from_bits = [](std::uint64_t bits) { return std::bit_cast<double>(bits); };
    const double two53 = 9007199254740992.0;
    return {
        {0.0, true},
        {-0.0, true},
        {std::numeric_limits<double>::infinity(), true},
        {-std::numeric_limits<double>::infinity(), true},
        {from_bits(0x7ff8000000000000), true},  // the default NaNs
        {from_bits(0xfff8000000000000), true},
        {9223372036854775808.0, true},   // 2^63
        {18446744073709551616.0, true},  // 2^64
        {from_bits(0x7ff8000000000001), false},  // NaNs with payloads, quiet and signalling
        {from_bits(0xfff8000000000001), false},
        {from_bits(0x7ff0000000000001), false},
        {from_bits(0xfff0000000000001), false},
        {from_bits(0x7fffffffffffffff), false},
        {from_bits(0x0000000000000001), false},  // the smallest subnormal, both signs
        {from_bits(0x8000000000000001), false},
        {std::numeric_limits<double>::min(), false},
        {two53 - 1.0, false},
        {two53, false},
        {two53 + 2.0, false},
        {-1.0, false},
        {1.0, false},
        {2.0, false},
        {0.5, false},
        {-0.5, false},
        {1.5, false},
        {std::numeric_limits<double>::max(), false},
        {-std::numeric_limits<double>::max(), false},
    };
}

// Arguments for `e` with `hostile` at `position`; every other double gets `handle` in the first

std::vector<RawArgument> filled(const Export& e, std::size_t position, RawArgument hostile, double handle) {
    std::vector<RawArgument> arguments;
    // first_double turns false after the first non-text argument, even when that argument was the
    // hostile one. Only that argument's index can get the handle. For "dsd" with position 0 the
    // arguments are hostile, "ab", 1.0; with position 2 they are handle, "ab", hostile.
    bool first_double = true;
    for (std::size_t i = 0; i < e.signature.arguments.size(); ++i) {
        const bool is_text = e.signature.arguments[i] == 's';
        if (i == position) {
            arguments.push_back(hostile);
        } else if (is_text) {
            arguments.push_back(text("ab"));
        } else {
            arguments.push_back(number(first_double ? handle : 1.0));
        }
        if (!is_text) first_double = false;
    }
    return arguments;
}

// Makes an object by calling the export directly, so the call is not recorded. A kind with a
// parent first makes the parent recursively, passes it as the first double, and then ends it with
// the parent kind's ender, if that kind has one. A maker without a parent gets 0.0 there.
double make_directly(const Probe& probe, const Export& maker, int depth) {
    const Kind* from = probe.parent_kind(maker, depth);
    const double parent = from != nullptr ? make_directly(probe, *from->maker, depth + 1) : 0.0;
    const double made = call_export<double>(maker.address, filled(maker, std::string::npos, {}, parent), 0);
    if (from != nullptr && from->ender != nullptr) call_export<double>(from->ender->address, {number(parent)}, 0);
    return made;
}

bool open_or_fail(Probe& probe) {
    if (probe.open()) return true;
    std::string why = "cannot load " + shown_path(probe.options().path) + ": " + shown_path(probe.error());
    // A module that leaks a descriptor a call ends here after enough calls: name the cause.
    if (const int leaked = open_descriptors() - baseline().descriptors; baseline().descriptors >= 0 && leaked >= 64) {
        why = "a descriptor leak: " + std::to_string(leaked) +
              " descriptors that the module opened are still open, and it no longer loads (" + why + ")";
    }
    probe.fail_check(why);
    return false;
}

// Opens the module for a check of the pair protocol: false (and closed again) if it does not load
// or has not the pair exports, for which the check has nothing to do.
bool open_pair_module(Probe& probe) {
    if (!open_or_fail(probe)) return false;
    if (probe.is_pair_module()) return true;
    probe.close();
    return false;
}

bool bind_pair_module(Probe& probe, HostModule& again, PairExports& pair) {
    // A second HostModule on the same path gives the pair exports a binding of their own.
    if (!open_pair_module(probe)) return false;
    if (again.open(probe.options().path) && pair.bind(again)) return true;
    probe.fail_check("cannot bind the pair exports");
    return false;
}

// Calls each export that takes arguments once, with handle in its first double. DeleteClass and
// any export that ends an object are left out, so handle is still live afterwards.
void touch_every_export(Probe& probe, double handle) {
    for (const Export& e : probe.exports()) {
        if (e.signature.arguments.empty()) continue;
        if (e.name == "DeleteClass" || e.signature.ends) continue;
        const std::vector<RawArgument> arguments = filled(e, std::string::npos, {}, handle);
        if (e.signature.result == 's') {
            probe.call_text(e, arguments);
        } else {
            probe.call(e, arguments);
        }
    }
}

std::string gave(const std::string& call, double value, double expected) {
    return call + " gave " + written_number(value) + ", not " + written_number(expected);
}

std::string wrong_results(const std::vector<Result>& results) {
    std::string text;
    // Lists only the results that differ, joined by " and "; all matching gives an empty text. A
    // NaN never equals its expected value, so it is always listed.
    for (const Result& r : results) {
        if (r.value != r.expected) text += (text.empty() ? "" : " and ") + gave(r.call, r.value, r.expected);
    }
    return text;
}

// Expects l to hold 5 and 6 (30 and 11). When it does not, it records the failure, naming resting
// as what was not judged, and the caller skips that judgement.
bool road_holds(Probe& probe, double live, const std::string& resting) {
    const double product = probe.call("Multiply", {live}), sum = probe.call("Sum", {live});
    if (product == 30.0 && sum == 11.0) return true;
    probe.fail("the typical road fails (after SetValues(l, 5, 6), " +
               wrong_results({{"Multiply(l)", product, 30.0}, {"Sum(l)", sum, 11.0}}) + "; see the pairs check), so " +
               resting + ", which rests on it, was not judged");
    return false;
}

bool Probe::open() {
    // Taken before the first load, so counts such as open descriptors can later be compared with
    // the process as it was.
    baseline();  // the process as it was before the module's first load
    exports_.clear();
    kinds_.clear();
    live_.clear();
    if (!module_.open(options_.path)) return false;
    // The first signature added for a name wins, and names that the module does not export are
    // left out.
    auto add = [&](const std::string& name, const Signature& signature) {
        if (find(name) != nullptr) return;
        void* address = module_.symbol(name.c_str());
        if (address != nullptr) exports_.push_back({name, signature, address});
    };
    // A kit export may be declared again with its roles (the same calls): the declaration wins.
    for (const auto& [name, signature] : kit_signatures()) {
        const auto declared = options_.declared.find(name);
        add(name, declared != options_.declared.end() ? declared->second : signature);
    }
    for (const auto& [name, signature] : options_.declared) add(name, signature);
    // The kit's pair exports say what they do with handles by their names.
    if (is_pair_module() && std::none_of(exports_.begin(), exports_.end(), [](const Export& e) {
            return e.is_pair_export() && e.signature.has_roles();
        })) {
        for (Export& e : exports_) {
            if (!e.is_pair_export()) continue;
            if (e.name == "InitializeClass") {
                e.signature.makes = "pair";
            } else {
                e.signature.takes = "pair";
                e.signature.ends = e.name == "DeleteClass";
            }
        }
    }
    // Finds a kind by name or adds one. A new kind gets its limit from the options, or 0 when none
    // is given.
    auto kind_named = [&](const std::string& name) -> Kind& {
        for (Kind& k : kinds_) {
            if (k.name == name) return k;
        }
        const auto limit = options_.limits.find(name);
        return kinds_.emplace_back(Kind{name, nullptr, nullptr, {}, limit != options_.limits.end() ? limit->second : 0});
    };
    // InitializeClass first, so that a pair module's first maker stays the one it always was.
    if (const Export* e = find("InitializeClass"); e != nullptr && !e->signature.makes.empty()) {
        kind_named(e->signature.makes).maker = e;
    }
    // The first export in order that makes a kind becomes its maker; later makers of the same kind
    // are left as they are.
    for (const Export& e : exports_) {
        if (!e.signature.makes.empty()) {
            Kind& k = kind_named(e.signature.makes);
            if (k.maker == nullptr) k.maker = &e;
        }
    }
    for (const Export& e : exports_) {
        // One that makes an object from another (Prepare:[db]s>[query]) is its kind's maker, not a
        // writer of the other: calls that write an object would leave objects made from it.
        if (e.signature.takes.empty() || !e.signature.makes.empty()) continue;
        Kind& k = kind_named(e.signature.takes);
        // The first export that ends a kind becomes its ender; any further one is kept among the
        // takers.
        if (e.signature.ends && k.ender == nullptr) {
            k.ender = &e;
        } else {
            k.takers.push_back(&e);
        }
    }
    return true;
}

std::string Probe::unjudged() const {
    // Empty when a maker exists. Otherwise candidates are the non-kit exports without roles that
    // take a double first or return one.
    if (maker() != nullptr) return {};
    std::vector<const Export*> open;
    for (const Export& e : exports_) {
        if (kit_signatures().count(e.name) != 0 || e.signature.has_roles()) continue;
        const bool may_take = e.signature.arguments.starts_with('d');
        const bool may_make = e.signature.result == 'd';
        if (may_take || may_make) open.push_back(&e);
    }
    if (open.empty()) return {};
    // The advice names a likely maker (a double back, a name like XNew) and a likely taker of the
    // same stem.
    static const char* const kMakerEnds[] = {"New", "Create", "Make", "Init", "Open", "Alloc"};
    auto stem_of = [](const std::string& name) {
        for (const char* end : kMakerEnds) {
            // The name must be longer than the ending, so an export called just New gives no empty
            // stem.
            if (name.size() > std::strlen(end) && name.ends_with(end)) return name.substr(0, name.size() - std::strlen(end));
        }
        return std::string();
    };
    const Export* make = nullptr;
    const Export* take = nullptr;
    // The first pass looks for a double-returning export named with a maker ending; the second
    // takes any double-returning export that does not take a double first.
    for (int pass = 0; pass < 2 && make == nullptr; ++pass) {
        for (const Export* e : open) {
            // By its name (VecNew may take a capacity), else by taking no double first.
            if (make == nullptr && e->signature.result == 'd' &&
                (pass == 0 ? !stem_of(e->name).empty() : !e->signature.arguments.starts_with('d'))) {
                make = e;
            }
        }
    }
    const std::string stem = make != nullptr ? stem_of(make->name) : std::string();
    auto ends_one = [](const std::string& name) {
        for (const char* end : {"Free", "Delete", "Destroy", "Close", "Release", "End"}) {
            if (name.ends_with(end)) return true;
        }
        return false;
    };
    // The first pass wants a name with the maker's stem that does not end an object; the second
    // takes any other export that takes a double first.
    for (int pass = 0; pass < 2 && take == nullptr; ++pass) {
        for (const Export* e : open) {
            if (take == nullptr && e != make && e->signature.arguments.starts_with('d') &&
                (pass == 1 || (!stem.empty() && e->name.starts_with(stem) && !ends_one(e->name)))) {
                take = e;
            }
        }
    }
    std::string kind = "object";
    if (!stem.empty()) {
        kind.clear();
        // The stem lowercased in ASCII is the kind: VecNew gives the kind vec, and the advice
        // --sig 'VecNew:d>[vec]' when it takes one double.
        for (const char c : stem) kind += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    std::string names, advice;
    for (const Export* e : open) names += (names.empty() ? "" : ", ") + e->name;
    // A described module's signatures come from it (a --sig that differs is refused): its roles
    // are declared in its source.
    const bool described = std::any_of(exports_.begin(), exports_.end(), [](const Export& e) { return e.name == "DblkitDescribe"; });
    if (described) {
        return names + " judged without a live object: declare their handles in the module, with a kind "
                       "(DBLKIT_HANDLE_KIND) whose dblkit::Handle<T> an export returns to make one, takes first to "
                       "use one, and whose dblkit::Ends<T> it takes first to end one";
    }
    if (make != nullptr) {
        advice += " --sig " + shell_quoted(make->name + ":" + make->signature.arguments + ">[" + kind + "]");
    }
    if (take != nullptr) {
        Signature taking = take->signature;
        taking.takes = kind;
        advice += " --sig " + shell_quoted(take->name + ":" + taking.written());
    }
    return names + " judged without a live object: declare their handles, as" + advice +
           " (>[kind] for an export that makes one, [kind] first for one that takes it, ~[kind] for one that ends it)";
}

std::string Probe::reproduce() const {
    // Falls back to rerunning the whole check in-process when a call cannot be replayed or the
    // scenario is longer than kLongestReproduction. Otherwise each scenario line becomes one
    // quoted word after the module.
    if (unreproducible_ || scenario_.size() > kLongestReproduction) return in_process_line(options_, check_);
    std::string line = modhost_line(options_);
    for (const Line& l : scenario_) line.append(" ").append(shell_quoted(l.text));
    return line;
}

std::string Probe::written(const RawArgument& a, bool handle_place) {
    if (!a.is_text) {
        for (const Line& l : scenario_) {
            // A number with the bits of a variable made in this scenario is written as the
            // variable's name, so a replay passes what the replayed maker returns.
            if (!l.variable.empty() && l.bits == bits_of(a.number)) return l.variable;
        }
        // A handle made before this scenario: its value belongs to this run alone, and a replay of
        // these calls without the one that made it would pass a value that names nothing.
        if (handle_place && made_.count(bits_of(a.number)) != 0) unreproducible();
        return written_number(a.number);
    }
    if (a.text == nullptr) return "null";
    const std::size_t length = std::strlen(a.text);
    // Longer texts are shown as their first 8 bytes and their length, and such a call cannot be
    // replayed from the line.
    if (length > 256) {
        unreproducible();
        return std::string("\"").append(a.text, 8).append("...\" (").append(std::to_string(length)).append(" bytes)");
    }
    return quote_text(a.text);
}

void Probe::note_call(const Export& e, const std::vector<RawArgument>& arguments, const std::string& variable) {
    // In a loop, the scenario is reduced to one line that names the loop. It is kept as it is when
    // it already is that line for the same variable, so a loop's many calls add nothing.
    if (quiet_) {
        // The loop stands for its calls (kept as it is where it already does: a loop's calls are many).
        if (scenario_.size() != 1 || scenario_[0].variable != variable) scenario_.assign(1, Line{"(" + loop_ + ")", variable, 0});
        step_begins(scenario_.back().text);
        return;
    }
    std::string text = variable.empty() ? "" : variable + " = ";
    text += e.name + "(";
    // Where a handle goes: the first argument of an export declared to take one; without roles
    // declared, the first double (a maker's arguments are none).
    const std::size_t handle_place = !e.signature.has_roles() ? first_double(e)
                                     : e.signature.takes.empty() ? std::string::npos
                                                                 : 0;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        text += (i == 0 ? "" : ", ") + written(arguments[i], i == handle_place);
    }
    text += ")";
    scenario_.push_back({text, variable, 0});
    // In a child, each call is also passed on as a "call" line before it runs.
    if (options_.child) emit("call " + text + "\n");
    step_begins(text);
}

}  // namespace check
