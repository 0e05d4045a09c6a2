// A module's export table read from its file (ELF dynamic symbols, PE export directory), with no
// tool beside the program: what a host can look up in it, and what kind of symbol each is.
#pragma once

#include <string>
#include <vector>

struct ExportedSymbol {
    std::string name;
    bool function = true;  // ELF: a function (or an indirect one); PE: every named export
    bool unique = false;   // ELF: a GNU "unique" symbol, which keeps the module from unloading
};

struct ExportTable {
    std::string error;  // empty when the file was read
    bool windows = false;
    bool windows32 = false;  // 32-bit PE, where a decorated name (_Name@8) tells a convention
    int unnamed = 0;         // PE exports reachable by ordinal only
    std::vector<ExportedSymbol> symbols;
    // ELF: the functions that the file defines but does not export, from its full symbol table
    // (none when the file is stripped).
    std::vector<std::string> hidden_functions;
};

ExportTable read_export_table(const std::string& path);

// A C++ symbol name in source form (foo::bar(int)), or empty when `name` is not a mangled one.
std::string demangled(const std::string& name);
