/*
 * Reads a module file's bytes and, by its magic number, walks either the ELF section headers for
 * symbol tables or the PE export directory, filling one ExportTable with the exported names and,
 * for ELF, the defined functions it keeps local or hidden. Every read goes through Bytes, whose
 * `bad` flag turns any out-of-range offset into a zero value and one error message at the end, so
 * the walkers need no bounds checks of their own. demangled stands apart: it turns a mangled C++
 * name back into source form with the C++ ABI demangler where that header exists.
 */
#include "export_table.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#if defined(__has_include)
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define KIT_HAS_CXXABI 1
#endif
#endif

namespace {

// The file's bytes, read little-endian and bounds-checked: a truncated or hostile file reads as
// zeros past its end and sets `bad`, never beyond the buffer.
class Bytes {
public:
    explicit Bytes(std::string data) : data_(std::move(data)) {}

    // Assembles `size` bytes from `at`, least significant first: bytes 7f 45 4c 46 at offset 0
    // read with size 4 give 0x464c457f. The test is a subtraction so that a huge `at` taken from
    // the file cannot overflow `at + size`.
    std::uint64_t read(std::uint64_t at, int size) {
        if (at > data_.size() || data_.size() - at < static_cast<std::uint64_t>(size)) {
            bad = true;
            return 0;
        }
        const auto from = static_cast<std::size_t>(at);  // within the buffer, so it fits
        std::uint64_t value = 0;
        for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(data_[from + static_cast<std::size_t>(i)]);
        return value;
    }
    std::string text(std::uint64_t at) {
        if (at >= data_.size()) {
            bad = true;
            return {};
        }
        const auto from = static_cast<std::size_t>(at);
        const auto end = data_.find('\0', from);
        if (end == std::string::npos) {
            bad = true;
            return {};
        }
        return data_.substr(from, end - from);
    }
    std::size_t size() const { return data_.size(); }

    bool bad = false;

private:
    std::string data_;
};

void read_elf(Bytes& file, ExportTable& table) {
    const bool wide = file.read(4, 1) == 2;  // EI_CLASS: 1 for 32-bit, 2 for 64-bit
    if (file.read(5, 1) != 1) {
        table.error = "a big-endian ELF file, which this reader does not handle";
        return;
    }
    const std::uint64_t section_table = wide ? file.read(0x28, 8) : file.read(0x20, 4);
    const std::uint64_t entry_size = file.read(wide ? 0x3a : 0x2e, 2);
    const std::uint64_t count = file.read(wide ? 0x3c : 0x30, 2);
    // Reads one field of section header `index`: 64-bit headers hold it at `field64` with `size64`
    // bytes, 32-bit ones at `field32`, always four bytes wide.
    auto section = [&](std::uint64_t index, int field64, int field32, int size64) {
        const std::uint64_t at = section_table + index * entry_size;
        return wide ? file.read(at + static_cast<std::uint64_t>(field64), size64) : file.read(at + static_cast<std::uint64_t>(field32), 4);
    };
    constexpr std::uint64_t kSymtab = 2, kDynsym = 11;
    for (std::uint64_t s = 0; s < count && !file.bad; ++s) {
        const std::uint64_t kind = section(s, 4, 4, 4);
        if (kind != kDynsym && kind != kSymtab) continue;
        const std::uint64_t offset = section(s, 24, 16, 8), size = section(s, 32, 20, 8);
        // sh_link names the string table section for this symbol table, and that section's own
        // sh_offset is where the names start.
        const std::uint64_t strings = section(section(s, 40, 24, 4), 24, 16, 8);
        const std::uint64_t symbol_size = wide ? 24 : 16;
        // Starts one entry in, skipping symbol 0, the null symbol that begins every ELF table, and
        // stops before an entry that would run past the section's size.
        for (std::uint64_t at = offset + symbol_size; at + symbol_size <= offset + size && !file.bad; at += symbol_size) {
            const std::uint64_t info = file.read(at + (wide ? 4 : 12), 1);
            const std::uint64_t other = file.read(at + (wide ? 5 : 13), 1);
            const std::uint64_t defined_in = file.read(at + (wide ? 6 : 14), 2);
            const std::uint64_t binding = info >> 4, type = info & 15;
            constexpr std::uint64_t kLocal = 0, kGlobal = 1, kWeak = 2, kUnique = 10, kFunction = 2, kIndirect = 10;
            const bool hidden = (other & 3) == 1 || (other & 3) == 2;  // internal or hidden: not visible
            // The full symbol table only supplies hidden_functions: defined functions (section
            // index not 0) that are local or hidden.
            if (kind == kSymtab) {
                if (defined_in != 0 && type == kFunction && (binding == kLocal || hidden)) {
                    table.hidden_functions.push_back(file.text(strings + file.read(at, 4)));
                }
                continue;
            }
            // From the dynamic table, only defined symbols with global, weak or unique binding and
            // default or protected visibility count as exports; undefined ones are imports.
            if (defined_in == 0 || (binding != kGlobal && binding != kWeak && binding != kUnique) || hidden) continue;
            ExportedSymbol symbol;
            symbol.name = file.text(strings + file.read(at, 4));
            symbol.function = type == kFunction || type == kIndirect;
            symbol.unique = binding == kUnique;
            table.symbols.push_back(symbol);
        }
    }
    if (file.bad) table.error = "the ELF file is cut short";
}

void read_pe(Bytes& file, ExportTable& table) {
    table.windows = true;
    const std::uint64_t pe = file.read(0x3c, 4);
    if (file.read(pe, 4) != 0x4550) {
        table.error = "not a PE file (no PE signature)";
        return;
    }
    const std::uint64_t sections = file.read(pe + 6, 2);
    const std::uint64_t optional_size = file.read(pe + 20, 2);
    const std::uint64_t optional = pe + 24;
    const std::uint64_t magic = file.read(optional, 2);
    table.windows32 = magic == 0x10b;
    // The data directories follow the standard fields, 96 bytes in for PE32 (magic 0x10b) and 112
    // for PE32+; the first directory is the export one, whose RVA is read here.
    const std::uint64_t directory = optional + (table.windows32 ? 96 : 112);
    const std::uint64_t exports = file.read(directory, 4);
    if (exports == 0) return;  // no export directory: nothing exported
    // A relative virtual address as an offset in the file, through the section that holds it.
    auto offset = [&](std::uint64_t rva) -> std::uint64_t {
        // Section headers are 40 bytes each after the optional header; a section covers the larger
        // of its virtual and raw sizes, and the RVA maps to its raw-data pointer plus the distance
        // into the section.
        for (std::uint64_t s = 0; s < sections; ++s) {
            const std::uint64_t at = optional + optional_size + s * 40;
            const std::uint64_t address = file.read(at + 12, 4);
            const std::uint64_t size = std::max(file.read(at + 8, 4), file.read(at + 16, 4));
            if (rva >= address && rva < address + size) return rva - address + file.read(at + 20, 4);
        }
        file.bad = true;
        return 0;
    };
    const std::uint64_t at = offset(exports);
    const std::uint64_t functions = file.read(at + 20, 4), names = file.read(at + 24, 4);
    const std::uint64_t name_table = offset(file.read(at + 32, 4));
    std::uint64_t addressed = 0;
    const std::uint64_t address_table = offset(file.read(at + 28, 4));
    // Counts address-table entries that are not zero; the `file.size()` cap bounds both loops,
    // since a table cannot have more entries than the file has bytes.
    for (std::uint64_t f = 0; f < functions && f < file.size() && !file.bad; ++f) addressed += file.read(address_table + 4 * f, 4) != 0;
    for (std::uint64_t n = 0; n < names && n < file.size() && !file.bad; ++n) {
        ExportedSymbol symbol;
        symbol.name = file.text(offset(file.read(name_table + 4 * n, 4)));
        table.symbols.push_back(symbol);
    }
    // Exports with an address but no name: 5 non-zero addresses and 3 names give 2, reachable by
    // ordinal only; more names than addresses give 0.
    table.unnamed = addressed > names ? static_cast<int>(addressed - names) : 0;
    if (file.bad) table.error = "the PE file is cut short";
}

}  // namespace

ExportTable read_export_table(const std::string& path) {
    ExportTable table;
    // A path in UTF-8 on every platform (std::filesystem reaches the wide API on Windows).
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    if (!in) {
        table.error = "cannot read the file";
        return table;
    }
    Bytes file{std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
    if (file.read(0, 4) == 0x464c457f) {  // "\x7fELF"
        read_elf(file, table);
    } else if (file.read(0, 2) == 0x5a4d) {  // "MZ"
        read_pe(file, table);
    } else {
        table.error = "neither an ELF nor a PE file";
    }
    return table;
}

std::string demangled(const std::string& name) {
#if defined(KIT_HAS_CXXABI)
    // Tries the name as given, then without one leading underscore, for platforms that put an
    // extra '_' before C++ symbols; the second candidate is empty when there is nothing to strip,
    // and it fails the prefix test.
    for (const std::string& candidate : {name, name.size() > 1 && name[0] == '_' ? name.substr(1) : std::string()}) {
        if (!candidate.starts_with("_Z")) continue;
        int status = 0;
        // __cxa_demangle returns a buffer allocated with malloc, or null on failure, so the text
        // is copied and the buffer freed with std::free.
        char* plain = abi::__cxa_demangle(candidate.c_str(), nullptr, nullptr, &status);
        if (plain == nullptr) continue;
        std::string result = plain;
        std::free(plain);
        return result;
    }
#else
    (void)name;
#endif
    return {};
}
