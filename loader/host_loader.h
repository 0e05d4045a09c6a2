// Loads a module the way a host does: by path at run time, exports looked up by name.
// Used by the tests, the benchmark and modhost alike. Paths are UTF-8 on every platform (on
// Windows they reach the wide-character API, so any folder name works).
#pragma once

#include <string>
#include <vector>

#include "dblkit.h"

#if defined(_WIN32)
// Windows names files and takes command lines in UTF-16; the kit keeps every path and argument in
// UTF-8 and converts at the system's door. Invalid input becomes U+FFFD, never an error.
std::wstring wide_from_utf8(const std::string& text);
std::string utf8_from_wide(const std::wstring& text);
#endif

// The export signatures of the kit (dblkit.h names a pointer type for each export).
using NumbersFn = dblkit_SampleFunctionNumbers_fn;
using CharArraysFn = dblkit_SampleFunctionCharArrays_fn;
using InitializeFn = dblkit_InitializeClass_fn;
using HandleFn = dblkit_Multiply_fn;
using SetValuesFn = dblkit_SetValues_fn;

class HostModule {
public:
    HostModule() = default;
    HostModule(const HostModule&) = delete;
    HostModule& operator=(const HostModule&) = delete;
    ~HostModule() { close(); }

    // Opens the module at `path`; on failure returns false and keeps the loader's reason.
    bool open(const std::string& path);
    void close();
    bool is_open() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }

    // The address of an export, or null (with the loader's reason in error()).
    void* symbol(const char* name);

    template <class Fn>
    Fn function(const char* name) {
        return reinterpret_cast<Fn>(symbol(name));
    }

    // Whether the module at `path` is still mapped in this process.
    static bool is_loaded(const std::string& path);

    // The file name of a module (pairslots -> pairslots.so / pairslots.dll).
    static std::string file_name(const std::string& module);

    // The folder of the running executable, with a trailing separator.
    static std::string executable_dir();

    // The path of a module that lies beside the running executable, as the kit's builds place it.
    static std::string beside_executable(const std::string& module) {
        return executable_dir() + file_name(module);
    }

    // Where a module of this name is looked for, in order: beside the executable (a build tree),
    // then in the installed module folder relative to it (bin/ -> lib/dblkit/).
    static std::vector<std::string> places_for(const std::string& module);

    // The first of those places that holds a file, else the last one.
    static std::string installed_or_beside(const std::string& module);

    // Whether `path` names a file (not a folder) that exists.
    static bool is_file(const std::string& path);

    // That installed module folder, relative to the executable's ("../lib/dblkit"), or absolute
    // when the kit was installed with an absolute library folder.
    static const char* installed_dir_from_executable();

private:
    void* handle_ = nullptr;
    std::string error_;
};

// The five exports of a pair module, looked up once, as members named after them.
struct PairExports {
#define DBLKIT_MEMBER(result, name, parameters, signature) dblkit_##name##_fn name = nullptr;
    DBLKIT_PAIR_EXPORTS(DBLKIT_MEMBER)
#undef DBLKIT_MEMBER

    // False if any export is missing.
    bool bind(HostModule& module);
};

struct NumtextExports {
#define DBLKIT_MEMBER(result, name, parameters, signature) dblkit_##name##_fn name = nullptr;
    DBLKIT_NUMTEXT_EXPORTS(DBLKIT_MEMBER)
#undef DBLKIT_MEMBER

    bool bind(HostModule& module);
};
