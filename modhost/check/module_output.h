// The module's standard output, kept apart from the checker's own. While a check runs, descriptor
// 1 (on Windows also the process's standard output handle) is a scratch file that only the module
// writes to; the checker's lines for its parent (report) go to the real standard output, through a
// copy of its descriptor. Anything in the scratch file is a finding: a host's own output would be
// corrupted by it.
#pragma once

#include <cstdint>
#include <string>

namespace check {

// Starts keeping the module's output apart; false (and nothing changed) if it cannot.
bool capture_output();
// What the module has written so far (its buffered standard output flushed first): the size, and
// the first bytes.
struct Written {
    std::uint64_t size = 0;
    std::string start;
};
Written captured_output();
// Standard output is the real one again.
void end_capture();

// A line for the parent (or, in a check run in-process, the user): to the real standard output.
void report(const std::string& text);

}  // namespace check
