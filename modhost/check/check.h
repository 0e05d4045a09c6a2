// modhost --check: whether a module keeps the kit's promises. Each check that calls the module
// runs in a child process (modhost itself, with --only NAME) under a time limit, so that a crash,
// an abort or a hang in the module is a finding of that check and the others still run.
#pragma once

#include <string>
#include <vector>

// The arguments after --check. Returns the exit status: 0 nothing failed, 1 a check failed
// (warnings too, with --strict), 2 a usage error.
int run_check(const std::vector<std::string>& arguments);
