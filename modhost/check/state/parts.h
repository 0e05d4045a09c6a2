// The readers of the process-wide state, one family a file; state.cpp lists them in order.
#pragma once

#include <cstdint>
#include <string>

#include "state/state.h"

namespace check::state {

void add_signal_dispositions(ProcessState& state);  // signals.cpp
void add_signal_mask(ProcessState& state);          // signals.cpp
void add_timers(ProcessState& state);               // timers.cpp
void add_limits(ProcessState& state);               // limits.cpp
void add_environment(ProcessState& state);          // environment.cpp
void add_working_directory(ProcessState& state);    // files.cpp
void add_umask(ProcessState& state);                // files.cpp
void add_locales(ProcessState& state);              // locales.cpp
void add_floating_point(ProcessState& state);       // floating_point.cpp
void add_standard_streams(ProcessState& state);     // streams.cpp
void add_descriptors(ProcessState& state);          // held.cpp
void add_threads(ProcessState& state);              // held.cpp
void add_random_sequence(ProcessState& state);      // random.cpp

inline std::string quoted(const std::string& text) { return std::string(1, '"').append(text).append(1, '"'); }
std::string hex(std::uint64_t value);

}  // namespace check::state
