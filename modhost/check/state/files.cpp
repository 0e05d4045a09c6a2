// What file names are resolved against and created with: the working directory, the umask.
#include <cstdio>
#include <filesystem>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "state/parts.h"

namespace check::state {

void add_working_directory(ProcessState& state) {
    std::error_code error;
    const std::u8string folder = std::filesystem::current_path(error).u8string();
    state.add("the working directory", error ? "unknown" : quoted(std::string(folder.begin(), folder.end())));
}

void add_umask(ProcessState& state) {
#if !defined(_WIN32)
    const mode_t mask = umask(0);  // read by setting one and putting it back
    umask(mask);
    char octal[16];
    std::snprintf(octal, sizeof octal, "0%03o", static_cast<unsigned>(mask));
    state.add("the umask", octal);
#else
    (void)state;
#endif
}

}  // namespace check::state
