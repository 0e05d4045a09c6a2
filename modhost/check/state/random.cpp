// The C library's random sequence (rand): its next values, read in a forked child so that this
// process's sequence does not move (POSIX). On Windows the C runtime keeps it per thread and
// has no way to read it without drawing from it: it is not read there.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#if !defined(_WIN32)
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "state/parts.h"

namespace check::state {

void add_random_sequence(ProcessState& state) {
#if !defined(_WIN32)
    constexpr int kValues = 3;
    int ends[2];
    if (pipe(ends) != 0) return;
    const pid_t child = fork();
    if (child == 0) {
        int values[kValues];
        for (int& value : values) value = std::rand();
        const ssize_t written = write(ends[1], values, sizeof values);
        _exit(written == static_cast<ssize_t>(sizeof values) ? 0 : 1);
    }
    close(ends[1]);
    int values[kValues] = {};
    std::size_t got = 0;
    // A child that waits for ever (a lock another thread held at the fork) is told apart.
    pollfd ready{ends[0], POLLIN, 0};
    while (child > 0 && got < sizeof values && poll(&ready, 1, 5000) == 1) {
        const ssize_t n = read(ends[0], reinterpret_cast<char*>(values) + got, sizeof values - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(ends[0]);
    if (child > 0) {
        if (got < sizeof values) kill(child, SIGKILL);
        int status = 0;
        while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
        }
    }
    char text[64] = "unknown";
    if (got == sizeof values) std::snprintf(text, sizeof text, "next %d, %d, %d", values[0], values[1], values[2]);
    state.add("the C library's random sequence (rand)", text);
#else
    (void)state;
#endif
}

}  // namespace check::state
