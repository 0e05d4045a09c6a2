// The process-wide state that a module can change behind its host's back, read part by part and
// written out as text, so that a change can be named with both values. The parts and the order
// they are read in are listed once, in state.cpp.
#pragma once

#include <string>
#include <vector>

namespace check {

// What is compared, and when: a setting must be as it was after the load and after each call; a
// holding (a descriptor, a thread) may be taken while the module is loaded and must be given
// back at its unload.
enum class PartKind { Setting, Holding };

struct Part {
    std::string name;  // "the disposition of SIGINT"
    std::string value;
    PartKind kind = PartKind::Setting;
    std::string absent = "not there";  // how the part reads in a state that lacks it ("not set")
};

struct ProcessState {
    std::vector<Part> parts;
    void add(std::string name, std::string value, PartKind kind = PartKind::Setting, std::string absent = "not there") {
        parts.push_back({std::move(name), std::move(value), kind, std::move(absent)});
    }
};

// Every part the system here has, read without changing any.
ProcessState process_state();

// The parts of `kind` that differ, each "<part>: <now> (was <before>)"; a part that is in one
// and not the other reads as its `absent` on that side.
std::vector<std::string> differences(const ProcessState& before, const ProcessState& now, PartKind kind);

}  // namespace check
