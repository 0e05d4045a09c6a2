/*
 * Reads a module's text description, line by line, into a Description, and writes C header text
 * from one. The first line must be dblkit-description MAJOR.MINOR with the major this host reads.
 * Each later line splits at its first space into a keyword and a rest; kit, last-error, limit and
 * export fill the fields, and any other keyword is skipped. A failure returns false with its
 * message in `error`, and `out` may then hold what was read so far. description_header writes a
 * comment, a prototype and a pointer typedef for each export in listed order, then for the
 * last-error export, then a comment per limit.
 */
#include "description.h"

#include <charconv>

#include "call_parser.h"

namespace {
// Both parts must be whole integers: 1.2 passes, 1.2.3 fails because the minor stops at the second
// dot, and 1 fails for lack of a dot.
bool read_version(std::string_view text, int& major, int& minor) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return false;
    const char* end = text.data() + text.size();
    auto [at, problem] = std::from_chars(text.data(), text.data() + dot, major);
    if (problem != std::errc{} || at != text.data() + dot) return false;
    auto [at2, problem2] = std::from_chars(text.data() + dot + 1, end, minor);
    return problem2 == std::errc{} && at2 == end;
}
}  // namespace

bool parse_description(std::string_view text, Description& out, std::string& error) {
    // Reset first, so nothing from an earlier use of `out` survives.
    out = Description{};
    bool first = true;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without '\n' is taken whole; a final '\n' empties the text, so no empty last
        // line is read.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto space = line.find(' ');
        const std::string_view keyword = line.substr(0, space);
        // A line without a space is all keyword with an empty rest; an empty line has an empty
        // keyword and is skipped, except as the first line.
        const std::string_view rest = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
        if (first) {
            if (keyword != "dblkit-description" || !read_version(rest, out.major, out.minor)) {
                error = "not a module description (it must start with dblkit-description MAJOR.MINOR)";
                return false;
            }
            // Only the major must match; any minor is accepted.
            if (out.major != kDescriptionMajor) {
                error = "description format " + std::string(rest) + ", this host reads " +
                        std::to_string(kDescriptionMajor) + ".x";
                return false;
            }
            first = false;
        } else if (keyword == "kit") {
            out.kit = rest;
        } else if (keyword == "last-error") {
            out.last_error = rest;
        } else if (keyword == "limit") {
            // "limit KIND N": a kind of letters, digits and '_', N a whole number from 1.
            const auto at = rest.find(' ');
            const std::string kind(rest.substr(0, at));
            const std::string_view count = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
            std::size_t n = 0;
            // from_chars fails on an empty count, so "limit series" without a number fails, as
            // "limit series 0" fails on n == 0.
            const auto [stop, problem] = std::from_chars(count.data(), count.data() + count.size(), n);
            const bool named = !kind.empty() && kind.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
                                                    std::string::npos;
            if (!named || problem != std::errc{} || stop != count.data() + count.size() || n == 0) {
                error = "the description's line limit " + shown_input(std::string(rest)) +
                        ": it must be a kind and a whole number from 1 (limit series 16)";
                return false;
            }
            // emplace keeps the first value and reports a repeated kind, which is refused.
            if (!out.limits.emplace(kind, n).second) {
                error = "the description limits the kind " + shown_input(kind) + " twice";
                return false;
            }
        } else if (keyword == "export") {
            const auto after = rest.find(' ');
            const std::string written(rest.substr(0, after));
            // The documentation is everything after the first space that follows the signature,
            // with trailing spaces cut.
            std::string documentation(after == std::string_view::npos ? std::string_view{} : rest.substr(after + 1));
            while (!documentation.empty() && documentation.back() == ' ') documentation.pop_back();
            // The name is the written signature up to its first ':'. It is checked for a repeat
            // before parse_signature adds it to out.signatures, so a second line for it is
            // reported here.
            const std::string name = written.substr(0, written.find(':'));
            if (out.signatures.count(name) != 0) {
                error = "the description lists " + shown_input(name) + " twice";
                return false;
            }
            if (!parse_signature(written, out.signatures, error)) {
                // `error` was set by parse_signature and gets the export's name in front.
                error = "the description's line for " + shown_input(name) + ": " + error;
                return false;
            }
            out.exports.emplace_back(name, std::move(documentation));
        }
    }
    // Only an empty text leaves `first` set; any first line, even an empty one, either passes the
    // check or fails it above.
    if (first) {
        error = "an empty description";
        return false;
    }
    return true;
}

namespace {
// Every kind other than 's' becomes double.
std::string c_type(char kind) { return kind == 's' ? "const char*" : "double"; }

// A documentation line as the text of a C comment: "*/" would end the comment early, and "/*"
// in it is a warning. A backslash between the two characters keeps both readable.
std::string in_comment(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if ((text[i] == '*' && next == '/') || (text[i] == '/' && next == '*')) out += '\\';
    }
    return out;
}
}  // namespace

std::string description_header(const Description& description, const std::string& module) {
    std::string out = "/* The exports of " + module + ", from its description (modhost --header), kit " +
                      description.kit + ". A host loads the module by path and casts each looked-up\n"
                      " * address to its pointer type. A handle is a double: [kind] in a comment. */\n"
                      "#pragma once\n#include <dblkit/dblkit.h>\n#ifdef __cplusplus\nextern \"C\" {\n#endif\n";
    std::vector<std::pair<std::string, std::string>> all = description.exports;
    // The last-error export comes after the listed ones; if the signatures do not name it, it has
    // no arguments and result 's', so it prints as const char* name(void).
    if (!description.last_error.empty()) all.emplace_back(description.last_error, "The calling thread's last failure, read once.");
    for (const auto& [name, documentation] : all) {
        Signature signature;
        if (const auto found = description.signatures.find(name); found != description.signatures.end()) {
            signature = found->second;
        } else {
            signature.arguments = "";
            signature.result = 's';
        }
        std::string parameters;
        for (std::size_t i = 0; i < signature.arguments.size(); ++i) {
            if (i > 0) parameters += ", ";
            parameters += c_type(signature.arguments[i]) + " a" + std::to_string(i);
        }
        // An empty list is written as void so that C reads a prototype with no arguments.
        if (parameters.empty()) parameters = "void";
        out += "\n/* " + name + ":" + signature.written() + (documentation.empty() ? "" : " " + in_comment(documentation)) + " */\n";
        out += c_type(signature.result) + " DBLKIT_CALL " + name + "(" + parameters + ");\n";
        out += "typedef " + c_type(signature.result) + "(DBLKIT_CALL* " + name + "_fn)(" + parameters + ");\n";
    }
    // One comment per limited kind, in the order the limits container iterates.
    for (const auto& [kind, most] : description.limits) {
        out += "\n/* At most " + std::to_string(most) + " [" + kind + "] objects live at once: making one more fails. */\n";
    }
    out += "\n#ifdef __cplusplus\n}\n#endif\n";
    return out;
}
