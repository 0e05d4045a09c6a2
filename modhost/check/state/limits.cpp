// The resource limits (POSIX): each one's soft and hard limit.
#include <string>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "state/parts.h"

namespace check::state {

#if !defined(_WIN32)
namespace {

// Gives "unlimited" for RLIM_INFINITY and the decimal count for anything else, so an infinite
// limit never shows as a huge number.
std::string limit(rlim_t value) { return value == RLIM_INFINITY ? "unlimited" : std::to_string(value); }

}  // namespace
#endif

// Adds one Setting part for each limit that getrlimit can read; on Windows it adds nothing.
void add_limits(ProcessState& state) {
#if !defined(_WIN32)
    // Every limit the system here names.
    static const struct {
        int resource;
        // Spelled like the constant and appended to "the resource limit " to form the part's name.
        const char* name;
    } limits[] = {
        {RLIMIT_CPU, "RLIMIT_CPU"},       {RLIMIT_FSIZE, "RLIMIT_FSIZE"},   {RLIMIT_DATA, "RLIMIT_DATA"},
        {RLIMIT_STACK, "RLIMIT_STACK"},   {RLIMIT_CORE, "RLIMIT_CORE"},     {RLIMIT_NOFILE, "RLIMIT_NOFILE"},
        {RLIMIT_AS, "RLIMIT_AS"},
#if defined(RLIMIT_RSS)
        {RLIMIT_RSS, "RLIMIT_RSS"},
#endif
#if defined(RLIMIT_NPROC)
        {RLIMIT_NPROC, "RLIMIT_NPROC"},
#endif
#if defined(RLIMIT_MEMLOCK)
        {RLIMIT_MEMLOCK, "RLIMIT_MEMLOCK"},
#endif
#if defined(RLIMIT_LOCKS)
        {RLIMIT_LOCKS, "RLIMIT_LOCKS"},
#endif
#if defined(RLIMIT_SIGPENDING)
        {RLIMIT_SIGPENDING, "RLIMIT_SIGPENDING"},
#endif
#if defined(RLIMIT_MSGQUEUE)
        {RLIMIT_MSGQUEUE, "RLIMIT_MSGQUEUE"},
#endif
#if defined(RLIMIT_NICE)
        {RLIMIT_NICE, "RLIMIT_NICE"},
#endif
#if defined(RLIMIT_RTPRIO)
        {RLIMIT_RTPRIO, "RLIMIT_RTPRIO"},
#endif
#if defined(RLIMIT_RTTIME)
        {RLIMIT_RTTIME, "RLIMIT_RTTIME"},
#endif
    };
    // The table's order is the order the parts are added in.
    for (const auto& l : limits) {
        rlimit value{};
        // A resource that getrlimit refuses is left out, so differences() reads it as "not there".
        if (getrlimit(l.resource, &value) != 0) continue;
        // For example, soft 1024 and infinite hard become "1024 (hard unlimited)".
        state.add(std::string("the resource limit ") + l.name, limit(value.rlim_cur) + " (hard " + limit(value.rlim_max) + ")");
    }
#else
    (void)state;  // no resource limits of this kind
#endif
}

}  // namespace check::state
