// modhost: loads a module and calls its exports from a shell, printing every result exactly.
//
//   modhost MODULE [CALL ...]      calls from the arguments, or from standard input (one a line)
//   modhost --sig Name:ARGS>R ...  declares an export that the kit does not know
//   modhost --survey               which handle schemes survive which host conversions
//   modhost --demo                 the typical road through every module
//   modhost --check MODULE         whether a module keeps the kit's promises (check.h)
//   modhost --help | --version
//
// Exit status: 0 all calls ran; 2 some line or option was wrong (a call to an export the module
// lacks included; the other lines still ran); 1 the module could not be loaded, standard input
// could not be read, or standard output could not be written; 3 a call did not return within
// --timeout SECONDS.
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#define KIT_ISATTY _isatty
#define KIT_FILENO _fileno
#else
#include <unistd.h>
#define KIT_ISATTY isatty
#define KIT_FILENO fileno
#endif

#include "address_handles.h"
#include "call_parser.h"
#include "check.h"
#include "console_input.h"
#include "description.h"
#include "handle_reading.h"
#include "host_loader.h"
#include "signatures.h"
#include "time_limit.h"

namespace {

constexpr int kExitLineError = 2;
constexpr int kExitLoadError = 1;
constexpr int kExitIoError = 1;
constexpr int kExitHang = 3;  // a call did not return within --timeout

// The first error met in writing standard output (errno), kept for the message at exit.
int g_output_error = 0;

void flush_output() {
    if (std::fflush(stdout) != 0 && g_output_error == 0) g_output_error = errno != 0 ? errno : EIO;
}

// Output that could not be written is a failure, even when every call ran.
int finish(int status) {
    flush_output();
    if (g_output_error == 0 && std::ferror(stdout)) g_output_error = EIO;
    if (g_output_error == 0) return status;
    std::fprintf(stderr, "modhost: cannot write standard output: %s\n", std::strerror(g_output_error));
    return kExitIoError;
}

std::string format_double(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    char bits[32];
    std::snprintf(bits, sizeof bits, " [0x%016llx]",
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
    return std::string(text, result.ptr) + bits;
}

std::string format_value(const Value& value) {
    if (!value.is_text) return format_double(value.number);
    if (value.is_null) return "null";
    return quote_text(value.text) + " (" + std::to_string(value.text.size()) + " bytes)";
}

class Session {
public:
    explicit Session(Signatures declared) : declared_(std::move(declared)) {}

    // Opens MODULE: a path, or a bare module name found beside modhost or in the installed
    // module folder.
    bool open(const std::string& module) {
        path_ = module;
        if (module.find_first_of("/\\.") == std::string::npos) {
            const std::vector<std::string> places = HostModule::places_for(module);
            path_.clear();
            for (const std::string& place : places) {
                if (path_.empty() && HostModule::is_file(place)) path_ = place;
            }
            if (path_.empty()) return not_found(module, places);
        } else if (module.find_first_of("/\\") == std::string::npos) {
            path_ = "./" + module;  // a file name alone would send the loader searching elsewhere
        }
        if (module_.open(path_)) return read_description();
        std::fprintf(stderr, "modhost: cannot load %s: %s\n", shown_path(path_).c_str(),
                     shown_path(module_.error()).c_str());
        return false;
    }

    // The module's own description, or null if it has none.
    const char* description_text() {
        const auto describe = module_.function<dblkit_DblkitDescribe_fn>("DblkitDescribe");
        return describe == nullptr ? nullptr : describe();
    }
    const Description& description() const { return description_; }
    const std::string& path() const { return path_; }

    // A described module's signatures join those declared with --sig, which must agree with them.
    bool read_description() {
        if (module_.symbol("DblkitDescribe") == nullptr) return true;
        const char* text = description_text();
        std::string error = "DblkitDescribe returned a null pointer";
        if (text == nullptr || !parse_description(text, description_, error)) {
            std::fprintf(stderr, "modhost: %s: %s\n", shown_path(path_).c_str(), error.c_str());
            return false;
        }
        Signatures described = description_.signatures;
        Signature text_of_nothing;
        text_of_nothing.result = 's';
        described.emplace("DblkitDescribe", text_of_nothing);
        if (!description_.last_error.empty()) described.emplace(description_.last_error, text_of_nothing);
        for (const auto& [name, signature] : described) {
            const auto [at, added] = declared_.emplace(name, signature);
            if (!added && at->second.written() != signature.written()) {
                std::fprintf(stderr, "modhost: --sig %s:%s contradicts %s's description, %s:%s\n", name.c_str(),
                             at->second.written().c_str(), shown_path(path_).c_str(), name.c_str(),
                             signature.written().c_str());
                return false;
            }
        }
        return true;
    }

    // A bare module name in none of its places: every place tried, and the file of that name in
    // the current folder, which the name alone does not reach.
    static bool not_found(const std::string& module, const std::vector<std::string>& places) {
        const std::string installed = HostModule::installed_dir_from_executable();
        const std::string where[] = {"beside modhost", "in " + installed + "/"};
        std::string message = "modhost: cannot load " + shown_path(module) + ": no " +
                              shown_path(HostModule::file_name(module));
        for (std::size_t i = 0; i < places.size() && i < std::size(where); ++i) {
            message += (i == 0 ? " " : ", nor ") + where[i] + " (" + shown_path(places[i]) + ")";
        }
        const std::string here = "./" + HostModule::file_name(module);
        if (HostModule::is_file(here)) message += "; for the one in the current folder, say " + shown_path(here);
        std::fprintf(stderr, "%s\n", message.c_str());
        return false;
    }

    // Runs one line; returns 0 or kExitLineError.
    int run_line(int line_number, const std::string& line) {
        const ParsedLine parsed = parse_call_line(line);
        if (parsed.error) return line_error(line_number, parsed.error->column, parsed.error->message);
        if (!parsed.call) return 0;
        const Call& call = *parsed.call;
        const std::string name = shown_input(call.name);  // input: cut when long

        const Signature* signature = find_signature(call.name);
        if (signature == nullptr) {
            return line_error(line_number, call.name_column,
                              "unknown export " + name + " (declare it with --sig " + name + ":ARGS>R)");
        }
        if (call.arguments.size() != signature->arguments.size()) {
            const int column = call.arguments.size() > signature->arguments.size()
                                   ? call.arguments[signature->arguments.size()].column
                                   : call.close_column;
            return line_error(line_number, column,
                              name + " takes " + std::to_string(signature->arguments.size()) +
                                  " argument(s), not " + std::to_string(call.arguments.size()));
        }
        std::vector<Value> values;
        for (std::size_t i = 0; i < call.arguments.size(); ++i) {
            const CallArgument& argument = call.arguments[i];
            Value value;
            if (argument.kind == CallArgument::Kind::Variable) {
                const auto found = variables_.find(argument.text);
                if (found == variables_.end()) {
                    return line_error(line_number, argument.column, "unknown variable " + shown_input(argument.text));
                }
                value = found->second;
            } else {
                value.is_text = argument.kind == CallArgument::Kind::Text || argument.kind == CallArgument::Kind::Null;
                value.is_null = argument.kind == CallArgument::Kind::Null;
                value.number = argument.number;
                value.text = argument.text;
            }
            const bool wants_text = signature->arguments[i] == 's';
            if (value.is_text != wants_text) {
                return line_error(line_number, argument.column,
                                  "argument " + std::to_string(i + 1) + " of " + name + " must be " +
                                      (wants_text ? "a text" : "a number"));
            }
            values.push_back(std::move(value));
        }

        // A module without this export is a bad line, like an unknown name: the session goes on.
        // The loader's reason only names the path and the export again.
        void* address = module_.symbol(call.name.c_str());
        if (address == nullptr) {
            return line_error(line_number, call.name_column, shown_path(path_) + " has no export " + name);
        }

        Value result;
        check::step_begins(call.written);  // named, if --timeout stops it
        if (signature->result == 's') {
            const char* text = call_export<const char*>(address, raw_arguments(values), 0);
            result.is_text = true;
            result.is_null = text == nullptr;
            if (text != nullptr) result.text = text;
        } else {
            result.number = call_export<double>(address, raw_arguments(values), 0);
        }
        check::step_ends();
        std::printf("%s = %s\n", call.written.c_str(), format_value(result).c_str());
        flush_output();
        if (!call.target.empty()) variables_[call.target] = result;
        return 0;
    }

private:
    const Signature* find_signature(const std::string& name) const {
        if (const auto d = declared_.find(name); d != declared_.end()) return &d->second;
        if (const auto k = kit_signatures().find(name); k != kit_signatures().end()) return &k->second;
        return nullptr;
    }

    static int line_error(int line_number, int column, const std::string& message) {
        std::fprintf(stderr, "modhost: line %d, column %d: %s\n", line_number, column, message.c_str());
        return kExitLineError;
    }

    Signatures declared_;
    Description description_;
    std::map<std::string, Value> variables_;
    HostModule module_;
    std::string path_;
};

// Runs lines, going on past bad ones.
int run_lines(Session& session, const std::vector<std::string>& lines) {
    int status = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int line_status = session.run_line(static_cast<int>(i) + 1, lines[i]);
        if (line_status != 0) status = line_status;
    }
    return status;
}

#if defined(_WIN32)
// Text typed at a console, read as UTF-16 and converted, so that it reaches modules in UTF-8
// whatever the console's code page; standard input read as bytes would hold that code page's.
class ConsoleReader {
public:
    // Whether standard input is a console (a file, a pipe or NUL is not).
    static bool present() {
        DWORD mode = 0;
        return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
    }

    // As read_line: one line without its newline; false at the end (Ctrl+Z) or on an error.
    bool read_line(std::string& line, int& error) {
        for (;;) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                line.assign(pending_, 0, end);
                pending_.erase(0, end + 1);
                return true;
            }
            if (ended_) {
                line = std::move(pending_);
                pending_.clear();
                return !line.empty();  // a last line cut off by Ctrl+Z
            }
            wchar_t units[1024];
            DWORD read = 0;
            if (!ReadConsoleW(GetStdHandle(STD_INPUT_HANDLE), units, static_cast<DWORD>(std::size(units)), &read,
                              nullptr)) {
                error = EIO;
                return false;
            }
            const std::u16string chunk(units, units + read);
            ended_ = read == 0 || !input_.append(chunk, pending_);
            if (ended_) input_.finish(pending_);
        }
    }

private:
    ConsoleInput input_;
    std::string pending_;  // converted, not yet a whole line
    bool ended_ = false;
};
#endif

// Reads one line of standard input, without its newline. False at the end of the input, and on a
// read error, whose errno goes to `error`.
bool read_line(std::string& line, int& error) {
#if defined(_WIN32)
    static const bool console = ConsoleReader::present();
    static ConsoleReader reader;
    if (console) return reader.read_line(line, error);
#endif
    line.clear();
    for (int c; (c = std::getc(stdin)) != EOF;) {
        if (c == '\n') return true;
        line += static_cast<char>(c);
    }
    if (std::ferror(stdin)) {
        error = errno != 0 ? errno : EIO;
        return false;
    }
    return !line.empty();  // a last line without a newline
}

int run_standard_input(Session& session) {
    // A person types at a terminal and sees the prompt on standard error, as shells show theirs:
    // results redirected to a file never hold a prompt, and messages sent to a log get none.
    const bool interactive = KIT_ISATTY(KIT_FILENO(stdin)) != 0 && KIT_ISATTY(KIT_FILENO(stderr)) != 0;
    int status = 0, error = 0;
    std::string line;
    for (int number = 1;; ++number) {
        if (interactive) std::fputs("modhost> ", stderr);  // unbuffered: shown at once
        if (!read_line(line, error)) break;
        // A UTF-8 byte-order mark, as some Windows editors save, is not part of the first line.
        if (number == 1 && line.starts_with("\xef\xbb\xbf")) line.erase(0, 3);
        const int line_status = session.run_line(number, line);
        if (line_status != 0) status = line_status;
    }
    if (interactive) std::fputs("\n", stderr);  // the shell's prompt then starts on a line of its own
    if (error != 0) {
        std::fprintf(stderr, "modhost: cannot read standard input: %s\n", std::strerror(error));
        return kExitIoError;
    }
    return status;
}

// --demo: the typical road through each module, as modhost calls.
int run_demo() {
    const std::vector<std::string> pair_road = {
        "h = InitializeClass()", "SetValues(h, 3, 4)", "Multiply(h)", "Sum(h)",
        "DeleteClass(h)",        "h = InitializeClass()", "DeleteClass(h)",
    };
    // pairgen: the old handle is refused once its pair is deleted, and the new pair gets another.
    const std::vector<std::string> generation_road = {
        "h = InitializeClass()", "SetValues(h, 3, 4)", "Multiply(h)", "DeleteClass(h)",
        "g = InitializeClass()", "SetValues(h, 5, 6)", "Sum(h)",     "Sum(g)",
        "DeleteClass(g)",
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> walks = {
        {"pairslots", pair_road},
        {"pairaddr", pair_road},
        {"pairbits", pair_road},
        {"pairgen", generation_road},
        {"numtext",
         {"SampleFunctionNumbers(3, 4)", "SampleFunctionNumbers(-1.5, 2)",
          "t = SampleFunctionCharArrays(\"Hello, \", \"world\")", "SampleFunctionCharArrays(t, \"!\")"}},
    };
    int status = 0;
    for (const auto& [module, lines] : walks) {
        std::printf("# %s\n", module.c_str());
        Session session({});
        if (!session.open(module)) return kExitLoadError;
        const int walk_status = run_lines(session, lines);
        if (walk_status != 0) status = walk_status;
        std::printf("\n");
    }
    return status;
}

// --survey: for real pairs of each module, whether their handles survive what hosts do to a double.
struct Conversion {
    const char* name;
    double (*apply)(double);
};

double through_decimal(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*e", digits - 1, value);
    double back = 0.0;
    if (!parse_number(text, back)) back = std::strtod(text, nullptr);  // underflow: what C reads
    return back;
}

const Conversion kConversions[] = {
    {"narrowed to single precision", [](double v) { return static_cast<double>(static_cast<float>(v)); }},
    {"subnormals flushed to zero",
     [](double v) { return std::fpclassify(v) == FP_SUBNORMAL ? std::copysign(0.0, v) : v; }},
    {"decimal text, 14 digits", [](double v) { return through_decimal(v, 14); }},
    {"decimal text, 15 digits", [](double v) { return through_decimal(v, 15); }},
    {"decimal text, 17 digits", [](double v) { return through_decimal(v, 17); }},
    {"NaN replaced by the default NaN",
     [](double v) { return std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v; }},
};

// Which object a handle leads to, by each module's own reading: judged here, so a changed handle
// never reaches a module that trusts it.
struct Scheme {
    const char* module;
    std::uint64_t (*reading)(double);
};

const Scheme kSchemes[] = {
    {"pairslots", [](double h) { return std::uint64_t{static_cast<std::uint32_t>(handle_integer(h))}; }},
    {"pairaddr", [](double h) { return std::uint64_t{number_handle_address(h)}; }},
    {"pairbits", [](double h) { return std::uint64_t{bits_handle_address(h)}; }},
    {"pairgen", [](double h) { return std::bit_cast<std::uint64_t>(h); }},  // only the exact number names it
};

int run_survey() {
    constexpr int kPairs = 1000;
    std::vector<std::vector<double>> handles;
    std::vector<HostModule> modules(std::size(kSchemes));
    for (std::size_t s = 0; s < std::size(kSchemes); ++s) {
        const std::string path = HostModule::installed_or_beside(kSchemes[s].module);
        PairExports pair;
        if (!modules[s].open(path) || !pair.bind(modules[s])) {
            std::fprintf(stderr, "modhost: cannot load %s: %s\n", shown_path(path).c_str(),
                         shown_path(modules[s].error()).c_str());
            return kExitLoadError;
        }
        handles.emplace_back();
        for (int i = 0; i < kPairs; ++i) handles.back().push_back(pair.InitializeClass());
    }

    std::printf("Do real handles still name their pair after the host converts them? (%d pairs each, %u-bit build)\n\n",
                kPairs, static_cast<unsigned>(sizeof(void*) * 8));
    // Columns padded to their width, each line then cut back to its last word.
    auto print_row = [](const char* first, const std::vector<std::string>& cells) {
        char cell[64];
        std::snprintf(cell, sizeof cell, "%-34s", first);
        std::string row = cell;
        for (const std::string& text : cells) {
            std::snprintf(cell, sizeof cell, " %-10s", text.c_str());
            row += cell;
        }
        row.erase(row.find_last_not_of(' ') + 1);
        std::printf("%s\n", row.c_str());
    };
    std::vector<std::string> modules_row;
    for (const Scheme& scheme : kSchemes) modules_row.emplace_back(scheme.module);
    print_row("conversion", modules_row);
    for (const Conversion& conversion : kConversions) {
        std::vector<std::string> verdicts;
        for (std::size_t s = 0; s < std::size(kSchemes); ++s) {
            int survived = 0;
            for (double h : handles[s]) {
                survived += kSchemes[s].reading(conversion.apply(h)) == kSchemes[s].reading(h);
            }
            verdicts.emplace_back(survived == kPairs ? "survives" : survived == 0 ? "breaks" : "sometimes");
        }
        print_row(conversion.name, verdicts);
    }

    for (std::size_t s = 0; s < std::size(kSchemes); ++s) {
        PairExports pair;
        pair.bind(modules[s]);
        for (double h : handles[s]) pair.DeleteClass(h);  // the unchanged handles
    }
    return 0;
}

#if defined(_WIN32)
// Bytes in and out as they are, as on every other platform: in text mode a 0x1A byte would end
// the input silently and every "\n" would go out as "\r\n" (CRLF input still reads as lines: a
// '\r' is a blank). A console's input is read apart (ConsoleReader), where Ctrl+Z ends a session.
void use_binary_streams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
}
#endif

// A wrong command line: the short usage on standard error.
void usage() {
    std::fprintf(stderr,
                 "usage: modhost [--sig Name:ARGS>R]... [--timeout SECONDS] MODULE [CALL ...]\n"
                 "       modhost --survey | --demo | --help | --version\n"
                 "       modhost --check [--sig Name:ARGS>R]... [OPTION]... MODULE   (modhost --check --list)\n"
                 "MODULE is a path or a module name found beside modhost; with no CALL, calls are\n"
                 "read from standard input, one a line. ARGS: d (double) or s (text), up to four.\n"
                 "More: modhost --help\n");
}

// --help: the full usage on standard output.
void help() {
    std::string known;  // "  Name:ARGS>R ...", in lines of up to 92 columns
    std::size_t column = 0;
    for (const auto& [name, signature] : kit_signatures()) {
        const std::string word = name + ":" + signature.arguments + ">" + signature.result;
        if (column > 0 && column + 1 + word.size() > 92) {
            known += "\n";
            column = 0;
        }
        known += (column == 0 ? "  " : " ") + word;
        column += (column == 0 ? 2 : 1) + word.size();
    }
    std::printf(
        "usage: modhost [--sig Name:ARGS>R]... [--timeout SECONDS] MODULE [CALL ...]\n"
        "       modhost --survey | --demo | --help | --version\n"
        "       modhost --check [OPTION]... MODULE\n"
        "\n"
        "Loads MODULE and calls its exports, printing every result exactly. Each CALL is one call;\n"
        "with none, calls are read from standard input, one a line (a person at a terminal gets\n"
        "the prompt on standard error).\n"
        "\n"
        "MODULE is a path to a module file (./mine.so, C:\\kit\\mine.dll), or a bare module name\n"
        "(pairgen) found beside modhost (a build tree), else in %s/ from modhost's folder\n"
        "(an installed kit). A file in the current folder needs its path: ./mine.so.\n"
        "\n"
        "A call:  Name(arg, ...)  or  var = Name(arg, ...)      # a comment\n"
        "  an argument is a number (1.5, -2, 1e-300, 0x1p-1074, nan, inf, -inf; a hexadecimal one\n"
        "  needs its p exponent, as in C: 0x10p0, not 0x10), a double by its bit pattern\n"
        "  (bits:0x7ff8000080000000), a quoted text with C escapes (\\n \\t \\r \\\\ \\\" \\xHH), null\n"
        "  (a null text), or a variable set by an earlier call (kept bit for bit; a null text stays null).\n"
        "  Each call prints `call = result`: a double as its shortest exact decimal and its bits\n"
        "  (Multiply(h) = 12 [0x4028000000000000]), a text quoted, with its length.\n"
        "\n"
        "The kit's exports are known (Name:ARGS>R):\n%s\n"
        "--sig Name:ARGS>R  declares any other export: ARGS up to four of d (double) and s (text),\n"
        "                   R d or s (--sig Concat:ss>s); one that contradicts a known export or\n"
        "                   an earlier --sig of the same name is refused (the same twice is fine).\n"
        "--timeout SECONDS  a call that does not return within SECONDS of CPU time (or waits that\n"
        "                   long three times over, using none) stops modhost, named, with status 3\n"
        "--describe MODULE  prints the module's description (its exports, signatures and roles),\n"
        "                   which modhost and --check read in place of --sig\n"
        "--header MODULE    a C header of the described module's prototypes and pointer types\n"
        "--survey           which handle schemes survive which conversions a host may apply\n"
        "--demo             the typical road through every module\n"
        "--check [--sig Name:ARGS>R]... [--unchecked NAME]... [--trusted-handles] [--threads]\n"
        "        [--strict] [--only-failed] [--all-findings] [--timeout SECONDS] MODULE\n"
        "                   whether MODULE keeps the kit's promises: each check in a child process,\n"
        "                   one line each (ok, FAILED with a command that reproduces it, warning,\n"
        "                   skipped); status 1 if one failed. --check --list names the checks;\n"
        "                   --check --only CHECK ... runs one in this process, for a debugger;\n"
        "                   --check --help tells every option.\n"
        "--help, -h         this help\n"
        "--version          modhost's version, the kit's\n"
        "\n"
        "Exit status: 0 every call ran; 2 a line or an option was wrong (a call to an export the\n"
        "module lacks included; the other lines still run); 1 the module could not be loaded,\n"
        "standard input could not be read, or standard output could not be written; 3 a call did\n"
        "not return within --timeout.\n",
        HostModule::installed_dir_from_executable(), known.c_str());
}

// --describe MODULE prints the module's description as it gives it; --header, a C header of its
// exports made from it.
int describe(const std::string& module, bool header) {
    Session session({});
    if (!session.open(module)) return kExitLoadError;
    const char* text = session.description_text();
    if (text == nullptr) {
        std::fprintf(stderr, "modhost: %s has no description (no DblkitDescribe export)\n", shown_path(session.path()).c_str());
        return kExitLoadError;
    }
    if (!header) {
        std::fputs(text, stdout);
        return 0;
    }
    std::string name = session.path().substr(session.path().find_last_of("/\\") + 1);
    std::fputs(description_header(session.description(), name).c_str(), stdout);
    return 0;
}

// The arguments as UTF-8, whatever the platform.
int run(const std::vector<std::string>& args) {
    const std::size_t argc = args.size();
    Signatures declared;
    std::size_t i = 1;
    if (argc == 2 && args[1] == "--survey") return finish(run_survey());
    if (argc == 2 && args[1] == "--demo") return finish(run_demo());
    if (argc >= 2 && args[1] == "--check") return finish(run_check({args.begin() + 2, args.end()}));
    if (argc == 3 && (args[1] == "--describe" || args[1] == "--header")) return finish(describe(args[2], args[1] == "--header"));
    for (; i < argc && args[i].starts_with("-"); i += 2) {
        const std::string& option = args[i];
        const bool alone = option == "--help" || option == "-h" || option == "--version";
        if (alone && i + 1 < argc) {
            std::fprintf(stderr, "modhost: %s takes no other argument\n", option.c_str());
            usage();
            return kExitLineError;
        }
        if (option == "--help" || option == "-h") {
            help();
            return finish(0);
        }
        if (option == "--version") {
            std::printf("modhost (dblkit) %s\n", DBLKIT_VERSION);
            return finish(0);
        }
        if (option == "--survey" || option == "--demo") {
            std::fprintf(stderr, "modhost: %s takes no other argument\n", option.c_str());
            usage();
            return kExitLineError;
        }
        if (option == "--timeout") {
            double seconds = 0.0;
            if (i + 1 >= argc || !parse_number(args[i + 1], seconds) || !(seconds > 0.0 && seconds <= 3600.0)) {
                std::fprintf(stderr, "modhost: --timeout wants seconds, from above 0 to 3600\n");
                return kExitLineError;
            }
            check::start_time_limit(seconds, kExitHang);
            continue;
        }
        if (option != "--sig") {
            std::fprintf(stderr, "modhost: unknown option %s\n", shown_input(option).c_str());
            usage();
            return kExitLineError;
        }
        std::string error = "--sig wants Name:ARGS>R";
        if (i + 1 >= argc || !parse_signature(args[i + 1], declared, error)) {
            std::fprintf(stderr, "modhost: %s\n", error.c_str());
            return kExitLineError;
        }
    }
    if (i >= argc || args[i].empty()) {
        if (i > 1 && i >= argc) std::fprintf(stderr, "modhost: MODULE is missing after the options\n");
        if (i < argc) std::fprintf(stderr, "modhost: the module name is empty\n");
        usage();
        return kExitLineError;
    }
    Session session(std::move(declared));
    if (!session.open(args[i])) return kExitLoadError;
    if (i + 1 == argc) return finish(run_standard_input(session));
    const std::vector<std::string> calls(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    return finish(run_lines(session, calls));
}

}  // namespace

#if defined(_WIN32)
// The wide entry point (-municode): the command line in UTF-16, so no argument passes through the
// ANSI code page, which cannot hold most names.
int wmain(int argc, wchar_t** argv) {
    use_binary_streams();
    // Paths print as UTF-8; a console shows them so only with its output code page set to UTF-8.
    const UINT console_page = GetConsoleOutputCP();
    const bool console = console_page != 0 && (_isatty(_fileno(stdout)) || _isatty(_fileno(stderr)));
    if (console) SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(utf8_from_wide(argv[i]));
    const int status = run(args);
    if (console) SetConsoleOutputCP(console_page);
    return status;
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
