// The interval timers (POSIX): each of the three, set or not, and its interval. What is left of
// a timer's time changes as the process runs, so it is not part of the value; an alarm() is the
// real-time timer.
#include <string>

#if !defined(_WIN32)
#include <sys/time.h>
#endif

#include "state/parts.h"

namespace check::state {

void add_timers(ProcessState& state) {
#if !defined(_WIN32)
    static const struct {
        int which;
        const char* name;
    } timers[] = {{ITIMER_REAL, "the real-time interval timer (ITIMER_REAL, alarm)"},
                  {ITIMER_VIRTUAL, "the user-time interval timer (ITIMER_VIRTUAL)"},
                  {ITIMER_PROF, "the profiling interval timer (ITIMER_PROF)"}};
    for (const auto& timer : timers) {
        itimerval value{};
        if (getitimer(timer.which, &value) != 0) continue;
        const bool set = value.it_value.tv_sec != 0 || value.it_value.tv_usec != 0;
        std::string text = set ? "set" : "not set";
        if (value.it_interval.tv_sec != 0 || value.it_interval.tv_usec != 0) {
            text += ", every " + std::to_string(value.it_interval.tv_sec) + " s " +
                    std::to_string(value.it_interval.tv_usec) + " us";
        }
        state.add(timer.name, text);
    }
#else
    (void)state;  // no interval timers
#endif
}

}  // namespace check::state
