// Runs a program as a child process with a time limit, collecting what it writes, and tells how
// it ended: exited, killed by a signal (or ended by an exception on Windows), or stopped for
// making no progress (writing nothing more) within its time, judged by the CPU time it used
// (time_limit.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

struct ChildRun {
    enum class End { Exited, Crashed, TimedOut, NotStarted };
    End end = End::NotStarted;
    unsigned long code = 0;  // the exit status, the signal number, or the Windows exception code
    bool blocked = false;    // TimedOut while using no CPU time: waiting for something that never comes
    std::string out, err;

    bool exited(unsigned long status) const { return end == End::Exited && code == status; }
    // "exited with status 3", "crashed: signal 11 (Segmentation fault)", ...
    std::string describe(double timeout_seconds) const;
};

#if defined(_WIN32)
#include <windows.h>

// One argument of a Windows command line, quoted as the C runtime's parser reads it back.
std::wstring quoted_argument(const std::wstring& argument);

// CreateProcessW with handles inherited, tried again a few times before it counts as failed: a
// start can fail for a moment when the machine is busy (seen under Wine with many tests running
// at once), which says nothing of the program started.
bool start_process(std::wstring& command, DWORD flags, STARTUPINFOW& startup, PROCESS_INFORMATION& process);
#endif

// The running program's own path, to start it again.
std::string self_executable();

// Runs `program` with `arguments` (UTF-8), standard input empty, `environment` entries (NAME,
// value) added to the child's environment (POSIX only). A child that writes nothing more while it
// spins for `timeout_seconds` of CPU time, or waits without using any (time_limit.h), is killed.
ChildRun run_child(const std::string& program, const std::vector<std::string>& arguments, double timeout_seconds,
                   const std::vector<std::pair<std::string, std::string>>& environment = {});
