// What a module may hold while it is loaded and must give back at its unload: open descriptors
// above the standard streams', each with what it is open on, and threads (Linux; Windows: the leftovers check counts threads,
// and Wine does not tell a process's handles).
#include <cstdlib>
#include <string>

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "state/parts.h"

namespace check::state {

void add_descriptors(ProcessState& state) {
#if defined(__linux__)
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return;
    const int own = dirfd(fds);
    while (const dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own || fd < 3) continue;  // 0-2 are the standard streams' (streams.cpp)
        char path[512];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), path, sizeof path);
        state.add("descriptor " + std::to_string(fd), n > 0 ? quoted(std::string(path, static_cast<std::size_t>(n))) : "open",
                  PartKind::Holding, "closed");
    }
    closedir(fds);
#elif !defined(_WIN32)
    for (int fd = 3; fd < 1024; ++fd) {
        struct stat file {};
        if (fstat(fd, &file) != 0) continue;
        state.add("descriptor " + std::to_string(fd),
                  "device " + hex(static_cast<unsigned long long>(file.st_dev)) + ", inode " +
                      std::to_string(static_cast<unsigned long long>(file.st_ino)),
                  PartKind::Holding, "closed");
    }
#else
    (void)state;
#endif
}

void add_threads(ProcessState& state) {
#if defined(__linux__)
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* task = readdir(tasks)) count += task->d_name[0] != '.';
        closedir(tasks);
    }
    if (count > 0) state.add("the number of threads", std::to_string(count), PartKind::Holding);
#else
    (void)state;
#endif
}

}  // namespace check::state
