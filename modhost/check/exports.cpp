// The module loads, and its export table holds exactly what a host can call.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>
#include <set>

#include "export_table.h"

#include "call_parser.h"
#include "checks.h"

namespace check {

// Stops at open_or_fail when the module cannot be opened; otherwise it notes the exports the probe
// knows, comma-separated, or that none are known.
void check_load(Probe& probe) {
    if (!open_or_fail(probe)) return;
    std::string names;
    for (const Export& e : probe.exports()) names += (names.empty() ? "" : ", ") + e.name;
    probe.note(names.empty() ? "loads; none of its exports is known or described with --sig" : "loads; calls " + names);
}

void check_exports(Probe& probe) {
    const Options& options = probe.options();
    const ExportTable table = read_export_table(options.path);
    if (!table.error.empty()) {
        probe.fail_check("cannot read the export table of " + shown_path(options.path) + ": " + table.error);
        return;
    }
    const char* hint = table.windows ? "DBLKIT_API and the .def file decide what a DLL exports"
                                     : "DBLKIT_API and the version script decide what is visible";
    // Holds the raw names from the file, inserted before they are shortened for display, so the
    // --sig, --unchecked and kit-list checks below match names exactly.
    std::set<std::string, std::less<>> present;
    for (ExportedSymbol symbol : table.symbols) {
        present.insert(symbol.name);
        symbol.name = shown_input(symbol.name, kShownPathBytes);  // a file may name anything
        // An export is known when it is a kit export, has a --sig signature, or is listed as
        // unchecked; a known function draws no failure.
        const bool known = kit_signatures().count(symbol.name) != 0 || options.declared.count(symbol.name) != 0 ||
                           std::count(options.unchecked.begin(), options.unchecked.end(), symbol.name) != 0;
        const std::string plain = demangled(symbol.name);
        const std::string shown = plain.empty() ? symbol.name : plain + " (" + symbol.name + ")";
        // Branch order matters: a unique or non-function symbol fails even when its name is known,
        // and only after those tests are known names skipped.
        if (symbol.unique) {
            probe.fail_check(shown + " is a GNU unique symbol, which keeps the module loaded for good (build with "
                             "-fno-gnu-unique, as dblkit_add_module does)");
        } else if (!symbol.function) {
            probe.fail_check(shown + " is exported but is not a function; " + hint);
        } else if (known) {
            continue;
        } else if (!plain.empty()) {
            probe.fail_check("exports the C++ function " + shown + ": " + hint +
                             " (an export needs extern \"C\", which DBLKIT_API gives)");
        } else if (table.windows32 && symbol.name.size() > 2 && (symbol.name[0] == '_' || symbol.name[0] == '@') &&
                   symbol.name.find('@', 1) != std::string::npos) {
            const std::string bare = symbol.name.substr(1, symbol.name.find('@', 1) - 1);
            const std::string bytes = symbol.name.substr(symbol.name.find('@', 1) + 1);
            probe.fail_check("exports the decorated name " + symbol.name + ": " + bare + " with the " +
                             (symbol.name[0] == '@' ? "__fastcall" : "__stdcall") + " convention and " + bytes +
                             " bytes of arguments; an export is __cdecl with its plain name (DBLKIT_CALL, and the "
                             ".def file)");
        } else {
            probe.fail_check("exports " + symbol.name + ", which is neither a kit export nor described with --sig " +
                             symbol.name + ":ARGS>R, so nothing can call it; " + hint);
        }
    }
    // Nothing a host can look up: the usual cause is exports left with C++ linkage, whose mangled
    // names the version script (or .def file) that lists the plain ones hides.
    const auto known = [&](const std::string& name) {
        return kit_signatures().count(name) != 0 || options.declared.count(name) != 0;
    };
    // Any function under a plain name is one: an export the checker cannot describe (listed without
    // a signature, or not at all) is named above, never counted as missing.
    const bool callable = std::any_of(table.symbols.begin(), table.symbols.end(), [&](const ExportedSymbol& symbol) {
        return symbol.function && !symbol.unique && demangled(symbol.name).empty();
    });
    if (!callable) {
        std::vector<std::string> mangled, plain;
        // Looks for a cause among the functions the file defines but does not export: a mangled
        // one whose demangled name before '(' is known, as "_Z3addii" giving add(int, int) and so
        // add, points to C++ linkage; a known plain name points to hidden visibility.
        for (const std::string& name : table.hidden_functions) {
            if (name.find('.') != std::string::npos) continue;  // a part the compiler split off (.cold)
            const std::string source = demangled(name);
            if (known(source.substr(0, source.find('(')))) mangled.push_back(source.substr(0, source.find('(')) + " (" + name + ")");
            if (known(name)) plain.push_back(name);
        }
        const auto listed = [](const std::vector<std::string>& names) {
            std::string text;
            for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
            // Joins the names with commas and picks the verb by count: {a} gives "a has", {a, b}
            // gives "a, b have".
            return shown_input(text, kShownPathBytes) + (names.size() == 1 ? " has" : " have");
        };
        std::string why = ": declare each export with DBLKIT_API (extern \"C\", visible)";
        // C++ linkage is reported ahead of hidden visibility; when neither is found, the generic
        // advice stands.
        if (!mangled.empty()) {
            why = ": " + listed(mangled) +
                  " C++ linkage, so the names are mangled and not exported; declare each export with DBLKIT_API "
                  "(extern \"C\")";
        } else if (!plain.empty()) {
            why = ": " + listed(plain) + " hidden visibility; declare each export with DBLKIT_API, which makes it visible";
        }
        probe.fail_check("exports nothing a host can call" + why);
    }
    if (table.unnamed > 0) probe.fail_check(std::to_string(table.unnamed) + " export(s) without a name, by ordinal only");
    // Each --sig name must appear in the file's export table, matched against the raw names in
    // `present`.
    for (const auto& [name, signature] : options.declared) {
        if (!present.count(name)) probe.fail_check(name + " is described with --sig but not exported");
    }
    // Listed by the module's build without a signature: nothing can call it, so it is named as
    // not checked, with what to write (a module of an older kit's dblkit_add_module lists names alone).
    std::string unchecked;
    // Names that are kit exports or have a --sig are already checked and are skipped; the rest
    // collect in `unchecked` as " name," items, and searching for that form keeps a name listed
    // twice from appearing twice.
    for (const std::string& name : options.unchecked) {
        if (kit_signatures().count(name) != 0 || options.declared.count(name) != 0) continue;
        if (!present.count(name)) {
            probe.fail_check(name + " is listed (--unchecked) but not exported");
        } else if (unchecked.find(" " + name + ",") == std::string::npos) {
            unchecked += " " + name + ",";
        }
    }
    // A module with some of a kit list has all of it.
    for (const std::vector<std::string>& list : {std::vector<std::string>{
#define DBLKIT_NAME(result, name, parameters, signature) #name,
                                                      DBLKIT_PAIR_EXPORTS(DBLKIT_NAME)},
                                                  std::vector<std::string>{DBLKIT_NUMTEXT_EXPORTS(DBLKIT_NAME)
#undef DBLKIT_NAME
                                                  }}) {
        // Two lists are built by stringizing the name argument of each DBLKIT_PAIR_EXPORTS and
        // DBLKIT_NUMTEXT_EXPORTS entry; when any name of a list is present, each absent one fails,
        // reported with the list's first name.
        const auto has = [&](const std::string& n) { return present.count(n) != 0; };
        if (std::any_of(list.begin(), list.end(), has)) {
            for (const std::string& n : list) {
                if (!has(n)) probe.fail_check(n + " is missing: a module with " + list.front() + "'s list exports all of it");
            }
        }
    }
    // Written only when probe.failed() is false, with the count of every export read from the
    // file.
    if (!probe.failed()) probe.note(std::to_string(table.symbols.size()) + " export(s), each one a host can call");
    if (!unchecked.empty()) {
        // Drops the trailing comma, and `first` takes the first name for the example: " f, g,"
        // becomes " f, g" and gives f; a single " f" has no comma and also gives f.
        unchecked.pop_back();
        const std::string first = unchecked.substr(1, unchecked.find(',') == std::string::npos ? std::string::npos
                                                                                                : unchecked.find(',') - 1);
        probe.note("not checked, for want of a signature:" + unchecked + " (give each as NAME:ARGS>R in "
                   "dblkit_add_module's EXPORTS, or to --sig: " + first + ":dd>d for two doubles in and one out)");
    }
}


}  // namespace check
