// The environment: every variable and its value, sorted by name.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "state/parts.h"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace check::state {

void add_environment(ProcessState& state) {
    std::vector<std::pair<std::string, std::string>> variables;
    auto take = [&](const std::string& entry) {
        const std::size_t equals = entry.find('=', 1);  // a Windows name may start with '='
        if (equals != std::string::npos) variables.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    };
#if defined(_WIN32)
    // The process's block, which SetEnvironmentVariable and the C runtime's putenv both change. Its
    // "=C:" entries are the working directory of each drive (a part of its own).
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
            if (*entry == L'=') continue;
            const int size = WideCharToMultiByte(CP_UTF8, 0, entry, -1, nullptr, 0, nullptr, nullptr);
            if (size <= 1) continue;
            std::string text(static_cast<std::size_t>(size - 1), '\0');
            WideCharToMultiByte(CP_UTF8, 0, entry, -1, text.data(), size, nullptr, nullptr);
            take(text);
        }
        FreeEnvironmentStringsW(block);
    }
#else
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) take(*entry);
#endif
    std::sort(variables.begin(), variables.end());
    for (const auto& [name, value] : variables) state.add("the environment variable " + name, quoted(value), PartKind::Setting, "not set");
}

}  // namespace check::state
