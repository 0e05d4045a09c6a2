#include "state/state.h"

#include <cstdio>

#include "state/parts.h"

namespace check {

namespace state {

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace state

ProcessState process_state() {
    using namespace state;
    // The one list of what is compared, in the order docs/modhost.md gives it. Each reader adds
    // the parts that exist on this system and leaves out those it cannot read.
    static void (*const readers[])(ProcessState&) = {
        add_signal_dispositions, add_signal_mask, add_timers,   add_limits,           add_environment,
        add_working_directory,   add_umask,       add_locales,  add_floating_point,   add_standard_streams,
        add_descriptors,         add_threads,     add_random_sequence,
    };
    ProcessState state;
    // One block for the parts, kept as the baseline for the whole check: the blocks a growing
    // vector frees would lie in the heap where the module's allocations are carved from.
    state.parts.reserve(256);
    for (const auto read : readers) read(state);
    return state;
}

std::vector<std::string> differences(const ProcessState& before, const ProcessState& now, PartKind kind) {
    auto find = [](const ProcessState& state, const std::string& name) -> const Part* {
        for (const Part& part : state.parts) {
            if (part.name == name) return &part;
        }
        return nullptr;
    };
    std::vector<std::string> found;
    for (const Part& part : now.parts) {
        const Part* was = find(before, part.name);
        if (part.kind == kind && (was == nullptr || was->value != part.value)) {
            found.push_back(part.name + ": " + part.value + " (was " + (was ? was->value : part.absent) + ")");
        }
    }
    for (const Part& part : before.parts) {
        if (part.kind == kind && find(now, part.name) == nullptr) {
            found.push_back(part.name + ": " + part.absent + " (was " + part.value + ")");
        }
    }
    return found;
}

}  // namespace check
