/*
 * Implements HostModule on the platform loader: LoadLibraryA, GetProcAddress and FreeLibrary on
 * Windows, dlopen, dlsym and dlclose elsewhere, turning each failure into text kept in error_.
 * open first releases any module already held, so one HostModule owns at most one handle, which
 * close or the destructor frees. The bind methods fill their function pointers through symbol and
 * succeed only if every lookup returned non-null. executable_dir and file_name together give the
 * path where a module beside the executable is expected.
 */
#include "host_loader.h"

#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#if defined(_WIN32)

namespace {
// Gives "error <code>: <reason>"; FormatMessageA returns 0 when it finds no text, leaving only the
// code, and system messages end in CR/LF, which is trimmed.
std::string last_error_text() {
    const DWORD code = GetLastError();
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, sizeof text, nullptr);
    std::string reason(text, n);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    return "error " + std::to_string(code) + (reason.empty() ? "" : ": " + reason);
}
}  // namespace

bool HostModule::open(const std::string& path) {
    // Closing first means reopening never leaks the earlier handle; a failed open leaves handle_
    // null, so is_open reports false.
    close();
    handle_ = reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
    if (handle_ == nullptr) error_ = last_error_text();
    return handle_ != nullptr;
}

void HostModule::close() {
    // Nulling handle_ makes a second close, or the destructor after close, do nothing.
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
}

void* HostModule::symbol(const char* name) {
    FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
    if (address == nullptr) error_ = last_error_text();
    return reinterpret_cast<void*>(address);
}

bool HostModule::is_loaded(const std::string& path) {
    return GetModuleHandleA(path.c_str()) != nullptr;
}

std::string HostModule::file_name(const std::string& module) { return module + ".dll"; }

std::string HostModule::executable_dir() {
    std::vector<char> path(MAX_PATH);
    for (;;) {
        // The result equals the buffer size when the path was cut short, so only n below the size
        // means it fit; a 300-character path first returns 260 into MAX_PATH, and the buffer grows
        // to 520.
        const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            const std::string full(path.data(), n);
            // With no separator, npos + 1 wraps to 0 and the result is empty.
            return full.substr(0, full.find_last_of("\\/") + 1);
        }
        path.resize(path.size() * 2);
    }
}

#else

bool HostModule::open(const std::string& path) {
    close();
    // RTLD_NOW resolves every reference at load, so a missing dependency fails here rather than at
    // a first call; RTLD_LOCAL keeps this module's symbols from resolving later loads.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) error_ = dlerror();
    return handle_ != nullptr;
}

void HostModule::close() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
}

void* HostModule::symbol(const char* name) {
    // Clears any pending error so the dlerror below belongs to this lookup; null with no error
    // means the symbol's value itself is null.
    dlerror();
    void* address = dlsym(handle_, name);
    if (address == nullptr) {
        const char* reason = dlerror();
        error_ = reason ? reason : std::string("no export named ") + name;
    }
    return address;
}

bool HostModule::is_loaded(const std::string& path) {
    // RTLD_NOLOAD returns a handle only for a module already loaded and never loads one.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);  // RTLD_NOLOAD still counts a reference
    return true;
}

std::string HostModule::file_name(const std::string& module) { return module + ".so"; }

std::string HostModule::executable_dir() {
    std::vector<char> path(4096);
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    // When the link can't be read, falls back to a path relative to the current directory.
    if (n <= 0) return "./";
    const std::string full(path.data(), static_cast<std::size_t>(n));
    return full.substr(0, full.find_last_of('/') + 1);
}

#endif

bool PairExports::bind(HostModule& module) {
    // Every lookup runs even after one fails, so error() holds the reason of the last failure.
    InitializeClass = module.function<InitializeFn>("InitializeClass");
    DeleteClass = module.function<HandleFn>("DeleteClass");
    SetValues = module.function<SetValuesFn>("SetValues");
    Multiply = module.function<HandleFn>("Multiply");
    Sum = module.function<HandleFn>("Sum");
    return InitializeClass && DeleteClass && SetValues && Multiply && Sum;
}

bool NumtextExports::bind(HostModule& module) {
    SampleFunctionNumbers = module.function<NumbersFn>("SampleFunctionNumbers");
    SampleFunctionCharArrays = module.function<CharArraysFn>("SampleFunctionCharArrays");
    return SampleFunctionNumbers && SampleFunctionCharArrays;
}
