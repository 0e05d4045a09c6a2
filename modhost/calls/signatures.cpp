/*
 * Turns signature texts into Signature records: the kit's own exports, taken from the list macros
 * in dblkit.h and built once into a static map, and each --sig option, checked against that map
 * and against earlier options before it is stored. parse_signature strips a leading '~' and
 * '[kind]' from the arguments and a '[kind]' from the result, writes each handle as a 'd', then
 * checks the count, the letters and the name.
 */
#include "signatures.h"

#include "call_parser.h"

namespace {
// "dd>d" -> arguments "dd", result 'd'.
Signature signature_from(std::string_view text) {
    // Everything before the '>' is the arguments and the one character after it is the result; it
    // is called only with the kit's own texts from dblkit.h.
    const auto arrow = text.find('>');
    Signature signature;
    signature.arguments = text.substr(0, arrow);
    signature.result = text[arrow + 1];
    return signature;
}
}  // namespace

const Signatures& kit_signatures() {
    // A function-local static: the map is built on the first call and the same one is returned
    // after that.
    static const Signatures known = {
#define DBLKIT_SIGNATURE(result, name, parameters, signature) {#name, signature_from(signature)},
        DBLKIT_NUMTEXT_EXPORTS(DBLKIT_SIGNATURE) DBLKIT_PAIR_EXPORTS(DBLKIT_SIGNATURE)
#undef DBLKIT_SIGNATURE
    };
    return known;
}

namespace {
// "[kind]" at the start of `text` -> kind, and `text` past it; false if it is not one.
bool take_kind(std::string_view& text, std::string& kind) {
    if (!text.starts_with('[')) return false;
    const auto close = text.find(']');
    // close == 1 is "[]", a kind with no letters, which is refused.
    if (close == std::string_view::npos || close == 1) return false;
    kind = std::string(text.substr(1, close - 1));
    for (const char c : kind) {
        if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    // Only on success does `text` move past the ']', so "[series]d" leaves "d" for the arguments.
    text.remove_prefix(close + 1);
    return true;
}
}  // namespace

bool parse_signature(const std::string& text, Signatures& declared, std::string& error) {
    const auto colon = text.find(':');
    const auto arrow = text.find('>');
    // Set before any check, so each plain return of false below carries this message; only the
    // name and contradiction failures replace it.
    error = "--sig wants Name:ARGS>R, ARGS up to four of d and s, R d or s (a handle: [kind] as the first argument, "
            "~[kind] for one the call ends, R [kind] for one it makes), not " + shown_input(text);
    if (colon == std::string::npos || arrow == std::string::npos || arrow < colon || colon == 0) return false;
    const std::string name = text.substr(0, colon);
    Signature signature;
    std::string_view arguments_text = std::string_view(text).substr(colon + 1, arrow - colon - 1);
    std::string_view result_text = std::string_view(text).substr(arrow + 1);
    signature.ends = arguments_text.starts_with('~');
    if (signature.ends) arguments_text.remove_prefix(1);
    // The handle is the first argument and travels as a double: "[series]d" gives takes "series"
    // and arguments "dd".
    if (arguments_text.starts_with('[')) {
        if (!take_kind(arguments_text, signature.takes)) return false;
        signature.arguments = "d";
    } else if (signature.ends) {
        return false;  // '~' ends a handle, so a kind follows it
    }
    signature.arguments += arguments_text;
    if (result_text.starts_with('[')) {
        // A made kind must be the whole result: ">[vec]x" is refused, and ">[vec]" gives makes
        // "vec" and result 'd'.
        if (!take_kind(result_text, signature.makes) || !result_text.empty()) return false;
        result_text = "d";
    }
    const std::string arguments = signature.arguments;
    const std::string result(result_text);
    // The handle's 'd' counts toward the four, so "[k]dddd" is five arguments and is refused.
    if (arguments.size() > kMaxArguments || arguments.find_first_not_of("ds") != std::string::npos) return false;
    if (result != "d" && result != "s") return false;
    signature.result = result[0];
    // The name must come back unchanged from the call-line parser, so that a call line can later
    // name this export.
    const ParsedLine probe = parse_call_line(name + "()");
    if (!probe.call || probe.call->name != name) {
        error = "--sig: '" + shown_input(name) + "' is not a name that a call can use";
        return false;
    }
    const Signatures& kit = kit_signatures();
    // Against the kit, only the arguments and the result must agree, so a --sig may add handle
    // roles to a kit export.
    if (const auto known = kit.find(name);
        known != kit.end() && !known->second.same_calls(signature)) {
        error = "--sig " + shown_input(text) + " contradicts the kit's export " + name + ":" + known->second.written();
        return false;
    }
    // The same --sig twice is harmless; two that disagree leave no way to tell which is meant.
    if (const auto earlier = declared.find(name);
        earlier != declared.end() && earlier->second.written() != signature.written()) {
        // Here roles count too, since written() includes them: "[series]>d" and "d>d" disagree.
        error = "--sig " + shown_input(text) + " contradicts --sig " + shown_input(name) + ":" + earlier->second.written();
        return false;
    }
    // A repeat of the same text overwrites the entry with an equal one.
    declared[name] = signature;
    return true;
}
