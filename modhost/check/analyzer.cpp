#include "analyzer.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "host_loader.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace check {

const Analyzer& memory_analyzer() {
    // --keep-debuginfo: a leak is reported at the process's exit, after the module is unmapped,
    // and its stack must still name the module's lines. --track-origins: an undefined value that
    // the checker reads in a result is named by where the module made it.
    static const Analyzer memcheck{"memcheck", "Memcheck",
                                   {"--leak-check=full", "--show-leak-kinds=all", "--keep-debuginfo=yes",
                                    "--track-origins=yes"}};
    return memcheck;
}

const Analyzer& race_analyzer() {
    static const Analyzer helgrind{"helgrind", "Helgrind", {"--keep-debuginfo=yes"}};
    return helgrind;
}

bool analyzes(const Analyzer& analyzer, const std::string& check) {
    // Threads' calls: the threads check, and leftovers (callers on two threads, and whatever
    // threads the module starts itself).
    if (&analyzer == &race_analyzer()) return check == "threads" || check == "leftovers";
    // Every check that calls the module, but cost, which judges time alone (exports reads the
    // file; load is the static initializers).
    return check != "cost" && check != "exports";
}

std::string running_under() {
    // Valgrind preloads its tool's own library into the program it runs.
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr) return {};
    const std::string_view list = preload;
    for (const char* tool : {"memcheck", "drd", "helgrind"}) {
        if (list.find(std::string("vgpreload_") + tool) != std::string_view::npos) return tool;
    }
    return list.find("vgpreload_") != std::string_view::npos ? "valgrind" : "";
}

namespace {

constexpr const char* kSuppressions = "dblkit.supp";

#if !defined(_WIN32)
std::string on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    const std::string_view list = path;
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t end = std::min(list.find(':', at), list.size());
        const std::string folder(list.substr(at, end - at));
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        if (HostModule::is_file(candidate) && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return {};
}

// As modhost finds a module: beside it (a build tree), then in the installed module folder.
std::string suppression_file() {
    const std::string folder = HostModule::installed_dir_from_executable();
    const bool absolute = folder.starts_with('/');
    for (const std::string& place : {HostModule::executable_dir() + kSuppressions,
                                     (absolute ? "" : HostModule::executable_dir()) + folder + "/" + kSuppressions}) {
        if (HostModule::is_file(place)) return place;
    }
    return {};
}
#endif

std::string frame_text(const Frame& frame) {
    const std::string name = frame.function.empty() ? frame.address : frame.function;
    if (frame.line > 0) return name + " (" + frame.file + ":" + std::to_string(frame.line) + ")";
    return name + " (in " + frame.object + ")";
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code error;
    const std::filesystem::path x = std::filesystem::weakly_canonical(a, error);
    const std::filesystem::path y = std::filesystem::weakly_canonical(b, error);
    return !error && x == y;
}

// The first frame of `stack` in the module, or null.
const Frame* module_frame(const Options& options, const std::vector<Frame>& stack) {
    for (const Frame& frame : stack) {
        if (!frame.object.empty() && same_file(frame.object, options.path)) return &frame;
    }
    return nullptr;
}

// "8 bytes in 1 blocks are definitely lost in loss record 3 of 5": the record's place is the
// analyzer's bookkeeping.
// And "(+256)", what a search added since the last one, which the in-process run, searching once
// at its exit, does not write.
std::string without_record(std::string what) {
    if (const std::size_t at = what.find(" in loss record "); at != std::string::npos) what.erase(at);
    for (std::size_t at = what.find(" (+"); at != std::string::npos; at = what.find(" (+", at)) {
        what.erase(at, what.find(')', at) + 1 - at);
    }
    return what;
}

}  // namespace

bool find_analyzers(const Options& options, AnalyzerSetup& setup, std::string& why_not) {
#if defined(_WIN32)
    (void)options;
    (void)setup;
    why_not = "valgrind does not run Windows programs";
    return false;
#else
#if defined(KIT_SANITIZE_address) || defined(KIT_SANITIZE_thread) || defined(KIT_SANITIZE_fuzz) || \
    defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    why_not = "modhost is built with a sanitizer, under which valgrind cannot run it";
    return false;
#endif
    if (options.fast) {
        why_not = "--fast";
    } else if (!options.emulator.empty()) {
        why_not = "modhost runs under an emulator";
    } else if (!running_under().empty()) {
        why_not = "modhost itself runs under valgrind";
    } else if ((setup.valgrind = on_path("valgrind")).empty()) {
        why_not = "valgrind not found";
    } else if ((setup.suppressions = suppression_file()).empty()) {
        why_not = std::string("the suppression file ") + kSuppressions + " is neither beside modhost nor in " +
                  HostModule::installed_dir_from_executable() + " from it";
    }
    return why_not.empty();
#endif
}

std::vector<std::string> under_analyzer(const Analyzer& analyzer, const AnalyzerSetup& setup, const std::string& program,
                                        const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {setup.valgrind, std::string("--tool=") + analyzer.tool};
    words.insert(words.end(), analyzer.options.begin(), analyzer.options.end());
    // -q: its own words on standard error only when something is wrong with it; no report from
    // a process the check forks.
    words.insert(words.end(), {"--suppressions=" + setup.suppressions, "--child-silent-after-fork=yes", "-q",
                               "--xml=yes", "--xml-fd=1", program});
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

bool counts(const Options& options, const AnalyzerError& error) {
    // Of the race detector's reports, the races: the rest are remarks on how threads use the
    // pthread API (a condition signalled without its lock held is allowed).
    if (error.kind == "Misc" || error.kind == "LockOrder" || error.kind == "UnlockUnlocked" ||
        error.kind == "UnlockForeign" || error.kind == "UnlockBogus" || error.kind == "PthAPIerror") {
        return false;
    }
    if (!error.kind.starts_with("Leak_")) return true;
    // A block that modhost or the C library allocated for itself is theirs, also when a call
    // of the module's led to it: the module's own code is on the stack of each of its blocks.
    for (const std::vector<Frame>& stack : error.stacks) {
        if (module_frame(options, stack) != nullptr) return true;
    }
    return false;
}

std::vector<std::string> module_functions(const Options& options, const AnalyzerError& error) {
    std::vector<std::string> names;
    for (const std::vector<Frame>& stack : error.stacks) {
        for (const Frame& frame : stack) {
            if (!frame.object.empty() && same_file(frame.object, options.path)) {
                names.push_back(frame.function.empty() ? frame.address : frame.function);
            }
        }
    }
    return names;
}

Finding analyzer_finding(const Options& options, const Analyzer& analyzer, const AnalyzerSetup& setup,
                         const std::string& check, const AnalyzerError& error, const ErrorPlace& place) {
    const bool leak = error.kind.starts_with("Leak_");
    std::string what = std::string(analyzer.name) + ": " + without_record(error.what) + " " + place.where;
    // The first frame in the module, in the error's own stack, else in the one that tells where
    // the memory or the value came from; else the first frame of all.
    const Frame* frame = error.stacks.empty() ? nullptr : module_frame(options, error.stacks.front());
    for (std::size_t s = 1; frame == nullptr && s < error.stacks.size(); ++s) frame = module_frame(options, error.stacks[s]);
    if (frame == nullptr && !error.stacks.empty() && !error.stacks.front().empty()) frame = &error.stacks.front().front();
    if (frame != nullptr) what += (leak ? ", allocated at " : ", at ") + frame_text(*frame);
    // What the analyzer adds (the block it was in, where the value was made), with its own first
    // frame in the module.
    if (!error.aux.empty() && !leak) {
        what += "; " + error.aux.front();
        if (error.stacks.size() > 1) {
            if (const Frame* at = module_frame(options, error.stacks[1])) what += " at " + frame_text(*at);
        }
    }
    if (leak) what += ": release at unload what the module allocates (a static object, not a raw pointer)";
    if (&analyzer == &race_analyzer()) what += ": guard what threads share (a mutex), or keep it per thread";

    std::string command;
    for (const auto& [name, value] : options.environment) command.append(name).append("=").append(shell_quoted(value)).append(" ");
    command += "valgrind --tool=" + std::string(analyzer.tool);
    for (const std::string& option : analyzer.options) command += " " + option;
    command += " --suppressions=" + shell_quoted(setup.suppressions) + " modhost";
    const std::size_t start = modhost_command(options).size();
    // A block's history (allocated, freed) may go back to a call before the scenario's: the
    // in-process run of the check makes every call again.
    const bool history = std::any_of(error.aux.begin(), error.aux.end(), [](const std::string& aux) {
        return aux.find("alloc'd") != std::string::npos || aux.find("free'd") != std::string::npos;
    });
    if (!place.calls.empty() && !history) {
        command += modhost_line(options).substr(start);
        for (const std::string& call : place.calls) command.append(" ").append(shell_quoted(call));
    } else {
        command += in_process_line(options, check).substr(start);
    }
    return {Verdict::Failed, what, command};
}

}  // namespace check
