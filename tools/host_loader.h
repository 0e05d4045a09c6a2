// Loads a module the way a host does: by path at run time, exports looked up by name.
// Used by the tests, the benchmark and modhost alike.
#pragma once

#include <string>

#include "kit_export.h"

// The export signatures of the kit.
using NumbersFn = double(KIT_CALL*)(double, double);
using CharArraysFn = const char*(KIT_CALL*)(const char*, const char*);
using InitializeFn = double(KIT_CALL*)();
using HandleFn = double(KIT_CALL*)(double);
using SetValuesFn = double(KIT_CALL*)(double, double, double);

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

private:
    void* handle_ = nullptr;
    std::string error_;
};

// The five exports of a pair module, looked up once.
struct PairExports {
    InitializeFn InitializeClass = nullptr;
    HandleFn DeleteClass = nullptr;
    SetValuesFn SetValues = nullptr;
    HandleFn Multiply = nullptr;
    HandleFn Sum = nullptr;

    // False if any export is missing.
    bool bind(HostModule& module);
};

struct NumtextExports {
    NumbersFn SampleFunctionNumbers = nullptr;
    CharArraysFn SampleFunctionCharArrays = nullptr;

    bool bind(HostModule& module);
};
