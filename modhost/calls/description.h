// A module's description (docs/description.md), as DblkitDescribe gives it: read into signatures
// with their roles, and written out as a C header for hosts.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signatures.h"

struct Description {
    int major = 0, minor = 0;
    std::string kit;         // the kit version the module was built with
    std::string last_error;  // the last-error export's name, or empty
    // The exports in the module's order, each with its documentation line; their signatures.
    std::vector<std::pair<std::string, std::string>> exports;
    Signatures signatures;
    // The most objects of a kind that may be live at once, where the module states one (1.1).
    std::map<std::string, std::size_t, std::less<>> limits;
};

// The major version of the format this reader knows.
constexpr int kDescriptionMajor = 1;

// Reads `text`; false with the reason in `error` for another major version, a malformed line or
// an export described twice. Lines of keywords it does not know are skipped (a later minor version).
bool parse_description(std::string_view text, Description& out, std::string& error);

// A C header (C99 and C++) of the exports: a prototype and a pointer type each.
std::string description_header(const Description& description, const std::string& module);
