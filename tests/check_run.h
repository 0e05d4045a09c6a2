// What the tests of modhost --check share: running it as a module writer does (a separate
// process, judged by its lines and its exit status) and reading its lines.
#pragma once

#include <string>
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

inline ChildRun modhost(const std::vector<std::string>& arguments, double timeout = 120.0) {
    return run_child(modhost_path(), arguments, timeout);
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

class CheckTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(KIT_EMULATOR) && !defined(_WIN32)
        GTEST_SKIP() << "modhost --check starts itself again, which an emulated program cannot do here";
#elif defined(KIT_SANITIZE_address) || defined(KIT_SANITIZE_thread)
        GTEST_SKIP() << "a sanitizer's allocator and its report at exit change what the memory and text checks see";
#endif
    }
};
