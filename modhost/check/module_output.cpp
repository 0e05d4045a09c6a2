#include "module_output.h"

#include <cstdio>
#include <filesystem>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace check {
namespace {

int real_output = -1;  // a copy of the real standard output, while capturing
int scratch = -1;      // the module's standard output, while capturing

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
#if defined(_WIN32)
        const int n = _write(fd, data, static_cast<unsigned>(size));
#else
        const ssize_t n = write(fd, data, size);
#endif
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

bool capture_output() {
    std::fflush(stdout);
    std::error_code ignored;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(ignored);
#if defined(_WIN32)
    const std::filesystem::path path = folder / ("modhost_output_" + std::to_string(GetCurrentProcessId()));
    // Removed when the last descriptor on it closes.
    scratch = _wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY | _O_TEMPORARY | _O_NOINHERIT,
                     _S_IREAD | _S_IWRITE);
    real_output = scratch == -1 ? -1 : _dup(1);
    if (real_output == -1 || _dup2(scratch, 1) != 0) {
#else
    const std::filesystem::path path = folder / ("modhost_output_" + std::to_string(getpid()));
    scratch = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (scratch != -1) unlink(path.c_str());  // gone when the last descriptor on it closes
    real_output = scratch == -1 ? -1 : fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (real_output == -1 || dup2(scratch, 1) == -1) {
#endif
        if (scratch != -1) {
#if defined(_WIN32)
            _close(scratch);
#else
            close(scratch);
#endif
        }
        if (real_output != -1) {
#if defined(_WIN32)
            _close(real_output);
#else
            close(real_output);
#endif
        }
        scratch = real_output = -1;
        return false;
    }
#if defined(_WIN32)
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
#endif
    return true;
}

Written captured_output() {
    Written written;
    if (scratch == -1) return written;
    std::fflush(stdout);
    char start[200];
#if defined(_WIN32)
    // The scratch descriptor shares its file position with descriptor 1: put it back.
    const __int64 at = _lseeki64(scratch, 0, SEEK_CUR);
    written.size = static_cast<std::uint64_t>(_lseeki64(scratch, 0, SEEK_END));
    _lseeki64(scratch, 0, SEEK_SET);
    const int n = _read(scratch, start, sizeof start);
    _lseeki64(scratch, at, SEEK_SET);
#else
    struct stat file {};
    written.size = fstat(scratch, &file) == 0 ? static_cast<std::uint64_t>(file.st_size) : 0;
    const ssize_t n = pread(scratch, start, sizeof start, 0);
#endif
    if (n > 0) written.start.assign(start, static_cast<std::size_t>(n));
    return written;
}

void end_capture() {
    if (scratch == -1) return;
    std::fflush(stdout);
#if defined(_WIN32)
    _dup2(real_output, 1);
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
    _close(real_output);
    _close(scratch);
#else
    dup2(real_output, 1);
    close(real_output);
    close(scratch);
#endif
    scratch = real_output = -1;
}

void report(const std::string& text) {
    if (real_output == -1) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    } else {
        write_all(real_output, text.data(), text.size());
    }
}

}  // namespace check
