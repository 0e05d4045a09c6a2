// What the checks see of the process around a module: its threads, its open descriptors, the
// calling thread's stack, and all of them with the process-wide state (state/) as they were
// before the module was first loaded.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "state/state.h"

namespace check {

// The ids of the process's threads; empty where they cannot be listed (threads_listed()).
std::set<unsigned long> process_threads();
bool threads_listed();
unsigned long this_thread_id();

// The calling thread's stack, as addresses; empty (contains nothing) where the system does not
// tell. Read before a call whose result is judged by it: reading it may allocate.
struct StackRange {
    std::uintptr_t low = 0, high = 0;
    bool contains(const void* address) const {
        const auto at = reinterpret_cast<std::uintptr_t>(address);
        return at >= low && at < high;
    }
};
StackRange this_thread_stack();

// Open file descriptors (POSIX), or the process's handles (Windows); -1 where the system does not
// tell (Wine).
int open_descriptors();

// The process before the module was first loaded in it: taken at the first Probe::open (a check
// that looks whether it applies loads the module once before the check itself runs).
struct Baseline {
    std::set<unsigned long> threads;
    int descriptors = 0;
    ProcessState state;
};
const Baseline& baseline();

}  // namespace check
