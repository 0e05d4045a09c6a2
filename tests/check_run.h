// What the tests of modhost --check share: running it as a module writer does (a separate
// process, judged by its lines and its exit status; through the emulator on a cross build, which
// modhost is told, so that it starts its checks' processes through it too) and reading its lines.
#pragma once

#include <algorithm>
#include <clocale>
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

inline const char* check_timeout() { return emulator_words().empty() ? "10" : "60"; }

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

// Runs the command a finding prints and expects it to fail the same way (check_test.cpp).
void expect_reproduced(const std::string& check, const std::string& finding);

class CheckTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(KIT_SANITIZE_address) || defined(KIT_SANITIZE_thread)
        GTEST_SKIP() << "a sanitizer's allocator and its report at exit change what the memory and text checks see";
#endif
    }
};
