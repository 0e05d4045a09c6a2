// What the tests of modhost --check share: running it as a module writer does (a separate
// process, judged by its lines and its exit status; through the emulator on a cross build, which
// modhost is told, so that it starts its checks' processes through it too) and reading its lines.
#pragma once

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "kit_test.h"

inline std::string modhost_path() {
#if defined(_WIN32)
    return HostModule::executable_dir() + "modhost.exe";
#else
    return HostModule::executable_dir() + "modhost";
#endif
}

// The emulator that runs this test, as its words (none natively, nor under Wine, where modhost
// starts its own processes).
inline std::vector<std::string> emulator_words() {
    std::vector<std::string> words;
#if defined(KIT_EMULATOR_WORDS) && !defined(_WIN32)
    const std::string list = KIT_EMULATOR_WORDS;
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t end = std::min(list.find(';', at), list.size());
        if (end > at) words.push_back(list.substr(at, end - at));
        at = end + 1;
    }
#endif
    return words;
}

// Runs `program` with `arguments` (through the emulator, if any), with `environment` added.
inline ChildRun run_program(const std::string& program, std::vector<std::string> arguments, double timeout,
                            const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    std::vector<std::string> words = emulator_words();
    if (words.empty()) return run_child(program, arguments, timeout, environment);
    words.push_back(program);
    arguments.insert(arguments.begin(), words.begin() + 1, words.end());
    return run_child(words.front(), arguments, timeout, environment);
}

// A command line as a POSIX shell reads it: words, with '...' quoting (and '\'' inside it), as
// modhost writes its reproducing commands; leading NAME=value words are the environment.
struct Command {
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> words;
};

inline Command parse_command(const std::string& line) {
    Command command;
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\'') {
            const std::size_t end = line.find('\'', i + 1);
            word.append(line, i + 1, end - i - 1);
            i = end;
            in_word = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            in_word = true;
        } else if (c == ' ') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    std::size_t first = 0;
    for (; first < words.size(); ++first) {
        const std::size_t equals = words[first].find('=');
        if (equals == std::string::npos || words[first].find_first_of("/'\"") < equals) break;
        command.environment.emplace_back(words[first].substr(0, equals), words[first].substr(equals + 1));
    }
    command.words.assign(words.begin() + static_cast<std::ptrdiff_t>(first), words.end());
    return command;
}

// Whether modhost --check runs its analyzers on this machine: valgrind on the PATH, modhost native
// (not under an emulator or Wine) and not built with a sanitizer.
inline bool analyzers_run_here() {
#if defined(_WIN32) || defined(KIT_SANITIZE_address) || defined(KIT_SANITIZE_thread)
    return false;
#else
    if (!emulator_words().empty()) return false;
    const char* path = std::getenv("PATH");
    for (std::string list = path ? path : ""; !list.empty();) {
        const std::size_t end = std::min(list.find(':'), list.size());
        if (HostModule::is_file(list.substr(0, end) + "/valgrind")) return true;
        list.erase(0, end + 1);
    }
    return false;
#endif
}

// Under an emulator every step is slower: a check gets more time.
// Whether this machine has one of the usual decimal-comma locales (tools/setup.sh makes one).
inline bool has_comma_locale() {
    bool found = false;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "German_Germany.1252", "de-DE"}) {
        if (std::setlocale(LC_ALL, name) == nullptr) continue;
        found = std::strcmp(std::localeconv()->decimal_point, ",") == 0;
        if (found) break;
    }
    std::setlocale(LC_ALL, "C");
    return found;
}

// The default time limit, asked for explicitly: modhost scales it under an emulator as it does
// its default.
inline const char* check_timeout() { return "10"; }

inline ChildRun modhost(std::vector<std::string> arguments, double timeout = 300.0) {
    if (!emulator_words().empty() && !arguments.empty() && arguments[0] == "--check") {
        std::string list;
        for (const std::string& w : emulator_words()) list += (list.empty() ? "" : ";") + w;
        arguments.insert(arguments.begin() + 1, {"--emulator", list});
    }
    return run_program(modhost_path(), arguments, timeout);
}

// Whether `out` has a line that starts with `start`.
inline bool has_line(const std::string& out, const std::string& start) {
    return out.starts_with(start) || out.find("\n" + start) != std::string::npos;
}

// The rest of the first line that starts with `start`.
inline std::string line_after(const std::string& out, const std::string& start) {
    const auto at = out.starts_with(start) ? 0 : out.find("\n" + start);
    if (at == std::string::npos) return {};
    const auto from = at + (at == 0 ? 0 : 1) + start.size();
    return out.substr(from, out.find('\n', from) - from);
}

// Runs the command that a finding (a FAILED line's text after "FAILED CHECK: ") prints, and
// expects it to fail the same way (check_test.cpp).
void expect_reproduced(const std::string& check, const std::string& finding);

class CheckTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(KIT_SANITIZE_address) || defined(KIT_SANITIZE_thread)
        GTEST_SKIP() << "a sanitizer's allocator and its report at exit change what the memory and text checks see";
#endif
    }
};
