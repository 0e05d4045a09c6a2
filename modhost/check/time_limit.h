// When a process is stopped for not returning: judged by its progress and by the CPU time it
// uses, not by wall time alone, so that the verdict does not change with the machine's load. A
// process that a busy machine starves runs little and is given more time; one that spins in the
// same step uses CPU time all along; one that waits for ever (a deadlock, a sleep) uses none.
#pragma once

#include <string>

namespace check {

// What a process did since its last progress (a line written, a call begun).
struct Pace {
    double wall = 0.0;  // seconds gone by
    double cpu = -1.0;  // CPU seconds used by all its threads; negative where they cannot be read
};

enum class Stall { None, Spinning, Blocked };

// Whether a process that made no progress for `pace` hangs, `limit` seconds allowed a step:
//
//   Spinning  it used `limit` seconds of CPU time, and as much wall time went by
//   Blocked   3 x `limit` of wall time went by with next to no CPU time used (under 0.25 % of
//             it, and two clock ticks): a wait that never ends. A starved process gets more,
//             even at eight busy processes a core, where 8 threads that hand a lock to each
//             other were seen to get 2 to 3 % of a core, and to take 150 s for 5 s of CPU time.
//   Spinning  in any case after 30 x `limit` of wall time (a machine so busy that it barely runs)
//
// Where CPU time cannot be read, `limit` of wall time decides.
Stall stalled(const Pace& pace, double limit);

// The CPU seconds this process has used (every thread), or negative.
double own_cpu_seconds();

// In this process: a watchdog thread that ends the process when a step does not return within
// `limit` seconds, judged as stalled() does, writing "modhost: did not return within N s
// (stopped) in WHAT" to standard error and exiting with `status`. Between steps (waiting for
// input) nothing is judged.
void start_time_limit(double limit, int status);
// A step begins (`what` is named if it hangs); a step ends. Cheap, and nothing without a watchdog.
void step_begins(const std::string& what);
void step_ends();

}  // namespace check
