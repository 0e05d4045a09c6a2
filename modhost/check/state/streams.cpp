// The standard streams: what descriptors 0-2 are open on and with which flags (Windows: their
// handles and text or binary mode), and how the C library buffers stdin, stdout and stderr.
#include <cstdio>
#include <cstdint>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <stdio_ext.h>
#endif

#include "state/parts.h"

namespace check::state {
namespace {

const char* const kNames[] = {"standard input", "standard output", "standard error"};

#if !defined(_WIN32)
// What `fd` is open on: its path where the system tells (Linux), and its device and inode,
// which name the file even where the path does not (a pipe, a file since removed).
std::string target(int fd) {
    struct stat file {};
    if (fstat(fd, &file) != 0) return "closed";
    std::string text;
#if defined(__linux__)
    char link[32], path[512];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path);
    if (n > 0) text.append(quoted(std::string(path, static_cast<std::size_t>(n)))).append(" ");
#endif
    char device[64];
    std::snprintf(device, sizeof device, "(device 0x%llx, inode %llu)", static_cast<unsigned long long>(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    return text.append(device);
}

std::string status_flags(int flags) {
    std::string value = hex(static_cast<unsigned>(flags));
    if (flags & (O_NONBLOCK | O_APPEND)) {
        value += (flags & O_NONBLOCK) ? " (non-blocking" : " (";
        value += (flags & O_APPEND) ? std::string(flags & O_NONBLOCK ? ", " : "") + "append)" : ")";
    }
    return value;
}
#endif

#if defined(__GLIBC__)
// glibc has no getter for a stream's mode: its buffer's size (one byte for an unbuffered stream;
// none until the first use chooses one) and whether it is line-buffered tell it.
std::string buffering(std::FILE* stream) {
    if (__flbf(stream) != 0) return "line-buffered";
    const std::size_t size = __fbufsize(stream);
    if (size == 0) return "no buffer yet";
    if (size == 1) return "unbuffered";
    return "fully buffered, " + std::to_string(size) + " bytes";
}
#endif

}  // namespace

void add_standard_streams(ProcessState& state) {
    for (int fd = 0; fd < 3; ++fd) {
        const std::string name = kNames[fd];
#if defined(_WIN32)
        const intptr_t handle = _get_osfhandle(fd);
        state.add("the target of descriptor " + std::to_string(fd) + " (" + name + ")",
                  handle == -1 ? "closed" : "handle " + hex(static_cast<std::uintptr_t>(handle)));
        if (handle == -1) continue;
        const int mode = _setmode(fd, _O_BINARY);  // read by setting one and putting it back
        if (mode == -1) continue;
        _setmode(fd, mode);
        const std::string value = mode == _O_TEXT ? "text" : mode == _O_BINARY ? "binary" : hex(static_cast<unsigned>(mode));
        state.add("the mode of " + name, value);
#else
        state.add("the target of descriptor " + std::to_string(fd) + " (" + name + ")", target(fd));
        const int flags = fcntl(fd, F_GETFL);
        if (flags != -1) state.add("the file status flags of " + name, status_flags(flags));
#endif
    }
#if defined(_WIN32)
    static const DWORD kStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        const HANDLE handle = GetStdHandle(kStandard[i]);
        state.add(std::string("the handle of ") + kNames[i] + " (GetStdHandle)",
                  handle == nullptr || handle == INVALID_HANDLE_VALUE ? "none" : hex(reinterpret_cast<std::uintptr_t>(handle)));
    }
#endif
#if defined(__GLIBC__)
    std::FILE* const streams[] = {stdin, stdout, stderr};
    for (int i = 0; i < 3; ++i) state.add(std::string("the buffering of ") + kNames[i] + " (stdio)", buffering(streams[i]));
#endif
}

}  // namespace check::state
