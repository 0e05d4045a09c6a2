/*
 * Loads a module library at run time and looks up its exports through HostModule, whose methods
 * are written twice: over LoadLibraryW and GetProcAddress on Windows, and over dlopen and dlsym
 * elsewhere. A failed open or lookup leaves a readable reason in error_. PairExports and
 * NumtextExports bind every export on their lists through a loaded module. places_for and
 * installed_or_beside choose a module's file: beside the executable first, then the installed
 * folder.
 */
#include "host_loader.h"

#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#if defined(_WIN32)

// Two calls: the first, with no buffer, gives the count of UTF-16 units, and the second fills a
// string of that size. The length is passed explicitly, so no terminator is added, and empty text
// returns before either call.
std::wstring wide_from_utf8(const std::string& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int characters = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(characters), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), characters);
    return wide;
}

// The same two-call pattern, from UTF-16 back to UTF-8.
std::string utf8_from_wide(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), bytes, nullptr, nullptr);
    return narrow;
}

namespace {
std::string last_error_text() {
    // GetLastError is read first, before any other call can replace the code. A code of 126 gives
    // "error 126" followed by ": " and the system's text with its trailing line breaks removed.
    const DWORD code = GetLastError();
    wchar_t text[512] = {};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                   static_cast<DWORD>(std::size(text)), nullptr);
    std::string reason = utf8_from_wide(std::wstring(text, n));
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    return "error " + std::to_string(code) + (reason.empty() ? "" : ": " + reason);
}
}  // namespace

bool HostModule::is_file(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(wide_from_utf8(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool HostModule::open(const std::string& path) {
    close();
    // close runs first, so a second open releases the earlier library instead of keeping it.
    handle_ = reinterpret_cast<void*>(LoadLibraryW(wide_from_utf8(path).c_str()));
    if (handle_ == nullptr) error_ = last_error_text();
    return handle_ != nullptr;
}

void HostModule::close() {
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
}

void* HostModule::symbol(const char* name) {
    FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
    if (address == nullptr) error_ = last_error_text();
    return reinterpret_cast<void*>(address);
}

bool HostModule::is_loaded(const std::string& path) {
    return GetModuleHandleW(wide_from_utf8(path).c_str()) != nullptr;
}

std::string HostModule::file_name(const std::string& module) { return module + ".dll"; }

std::string HostModule::executable_dir() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // GetModuleFileNameW returns the buffer size when it truncates, so n below the size means
        // the whole path fit; otherwise the buffer doubles and the call is tried again.
        if (n < path.size()) {
            const std::string full = utf8_from_wide(std::wstring(path.data(), n));
            // The trailing separator is kept; a path with no separator gives npos + 1, which is 0,
            // and so an empty folder.
            return full.substr(0, full.find_last_of("\\/") + 1);
        }
        path.resize(path.size() * 2);
    }
}

#else

bool HostModule::open(const std::string& path) {
    close();
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) error_ = dlerror();
    return handle_ != nullptr;
}

void HostModule::close() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
}

void* HostModule::symbol(const char* name) {
    // Clears any earlier error, so the dlerror read after dlsym describes only this lookup.
    dlerror();
    void* address = dlsym(handle_, name);
    if (address == nullptr) {
        const char* reason = dlerror();
        error_ = reason ? reason : std::string("no export named ") + name;
    }
    return address;
}

bool HostModule::is_loaded(const std::string& path) {
    // RTLD_NOLOAD returns a handle only for a library that is already loaded, and never loads it.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);  // RTLD_NOLOAD still counts a reference
    return true;
}

std::string HostModule::file_name(const std::string& module) { return module + ".so"; }

bool HostModule::is_file(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string HostModule::executable_dir() {
    std::vector<char> path(4096);
    // readlink does not add a terminator, so n is used as the length. If it fails, the current
    // folder is used.
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return "./";
    const std::string full(path.data(), static_cast<std::size_t>(n));
    return full.substr(0, full.find_last_of('/') + 1);
}

#endif

// Expands once per export on a list. Every lookup is still tried after one fails, so each pointer
// gets set, while found stays false once any is missing.
#define DBLKIT_BIND(result, name, parameters, signature) \
    name = module.function<dblkit_##name##_fn>(#name);     \
    found = found && name != nullptr;

bool PairExports::bind(HostModule& module) {
    bool found = true;
    DBLKIT_PAIR_EXPORTS(DBLKIT_BIND)
    return found;
}

bool NumtextExports::bind(HostModule& module) {
    bool found = true;
    DBLKIT_NUMTEXT_EXPORTS(DBLKIT_BIND)
    return found;
}

#undef DBLKIT_BIND

#ifndef DBLKIT_MODULES_FROM_BIN
#define DBLKIT_MODULES_FROM_BIN "../lib/dblkit"
#endif

const char* HostModule::installed_dir_from_executable() { return DBLKIT_MODULES_FROM_BIN; }

std::vector<std::string> HostModule::places_for(const std::string& module) {
    const std::string folder = DBLKIT_MODULES_FROM_BIN;  // absolute when the kit's libdir was
    // Absolute means a leading '/' or a drive colon second, as in "C:/kit". The relative default
    // "../lib/dblkit" becomes the executable's folder + "../lib/dblkit/" + "name.so".
    const bool absolute = folder.starts_with('/') || (folder.size() > 1 && folder[1] == ':');
    std::string installed = (absolute ? "" : executable_dir()) + folder + "/" + file_name(module);
#if defined(_WIN32)
    // One kind of separator in a path that a person reads: the executable's folder has '\'.
    for (char& c : installed) c = c == '/' ? '\\' : c;
#endif
    return {beside_executable(module), std::move(installed)};
}

std::string HostModule::installed_or_beside(const std::string& module) {
    const std::vector<std::string> places = places_for(module);
    for (const std::string& place : places) {
        if (is_file(place)) return place;
    }
    // With no file found, the installed place is returned, so a caller still has a path for its
    // error message.
    return places.back();
}
