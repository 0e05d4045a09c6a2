// Valgrind's XML report read back from the stream it shares with a check's child (valgrind
// --xml-fd=1), so that each error is placed among the child's lines: the calls written before it
// are the ones it came in.
#pragma once

#include <string>
#include <vector>

namespace check {

struct Frame {
    std::string object, function, file;  // file: as the debug information names it, without its folder
    std::string address;
    int line = 0;  // 0: no debug information
};

struct AnalyzerError {
    std::string kind;  // InvalidWrite, UninitCondition, Leak_DefinitelyLost, ConflictingAccess, Race, ...
    std::string what;  // "Invalid write of size 1", "4 bytes in 1 blocks are definitely lost ..."
    // The error's own stack, then the auxiliary ones in order (where the block was allocated or
    // freed, where an uninitialised value was created, the other thread's access), each after
    // its line in `aux`.
    std::vector<std::vector<Frame>> stacks;
    std::vector<std::string> aux;
    std::string before;  // the child's own lines that came before the error, as it wrote them
};

// The errors in `out`, in the order reported. Lines that are not the analyzer's (they start
// with neither '<' nor a space) are the child's, and are kept in each error's `before`.
std::vector<AnalyzerError> read_analyzer_report(const std::string& out);

// The child's own lines of `out`, without the analyzer's.
std::string child_lines(const std::string& out);

}  // namespace check
