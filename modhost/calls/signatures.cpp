#include "signatures.h"

#include "call_parser.h"

namespace {
// "dd>d" -> arguments "dd", result 'd'.
Signature signature_from(std::string_view text) {
    const auto arrow = text.find('>');
    return {std::string(text.substr(0, arrow)), text[arrow + 1]};
}
}  // namespace

const Signatures& kit_signatures() {
    static const Signatures known = {
#define DBLKIT_SIGNATURE(result, name, parameters, signature) {#name, signature_from(signature)},
        DBLKIT_NUMTEXT_EXPORTS(DBLKIT_SIGNATURE) DBLKIT_PAIR_EXPORTS(DBLKIT_SIGNATURE)
#undef DBLKIT_SIGNATURE
    };
    return known;
}

bool parse_signature(const std::string& text, Signatures& declared, std::string& error) {
    const auto colon = text.find(':');
    const auto arrow = text.find('>');
    error = "--sig wants Name:ARGS>R, ARGS up to four of d and s, R d or s, not " + shown_input(text);
    if (colon == std::string::npos || arrow == std::string::npos || arrow < colon || colon == 0) return false;
    const std::string name = text.substr(0, colon);
    const std::string arguments = text.substr(colon + 1, arrow - colon - 1);
    const std::string result = text.substr(arrow + 1);
    if (arguments.size() > kMaxArguments || arguments.find_first_not_of("ds") != std::string::npos) return false;
    if (result != "d" && result != "s") return false;
    const ParsedLine probe = parse_call_line(name + "()");
    if (!probe.call || probe.call->name != name) {
        error = "--sig: '" + shown_input(name) + "' is not a name that a call can use";
        return false;
    }
    const Signatures& kit = kit_signatures();
    if (const auto known = kit.find(name);
        known != kit.end() && (known->second.arguments != arguments || known->second.result != result[0])) {
        error = "--sig " + shown_input(text) + " contradicts the kit's export " + name + ":" + known->second.written();
        return false;
    }
    // The same --sig twice is harmless; two that disagree leave no way to tell which is meant.
    if (const auto earlier = declared.find(name);
        earlier != declared.end() && (earlier->second.arguments != arguments || earlier->second.result != result[0])) {
        error = "--sig " + shown_input(text) + " contradicts --sig " + shown_input(name) + ":" + earlier->second.written();
        return false;
    }
    declared[name] = Signature{arguments, result[0]};
    return true;
}
