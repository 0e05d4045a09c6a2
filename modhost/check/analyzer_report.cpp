/*
 * Splits what an analyzed child wrote to its standard output into the analyzer's XML report and
 * the child's own lines, which arrive interleaved on the same descriptor. A line that is empty or
 * starts with '<' or a space belongs to the report, and any other line is the child's.
 * read_analyzer_report walks the report line by line as a small state machine: it opens an error
 * at <error>, adds stacks and frames as their tags open, and fills the newest of each from
 * one-line leaf elements. It attaches the child's lines seen so far to each error.
 */
#include "analyzer_report.h"

#include <charconv>
#include <string_view>

namespace check {
namespace {

// The leading space lets indented elements of the report count as report lines.
bool is_analyzer_line(std::string_view line) { return line.empty() || line[0] == '<' || line[0] == ' '; }

std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        // Only these five named entities are decoded: "a &lt; b" becomes "a < b", and any other
        // '&', a numeric reference included, is copied as it stands.
        static constexpr std::pair<std::string_view, char> kEntities[] = {
            {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool known = false;
        for (const auto& [entity, c] : kEntities) {
            if (text.substr(i, entity.size()) == entity) {
                out += c;
                // Skips the rest of the entity; the loop's own ++i steps past its last character.
                i += entity.size() - 1;
                known = true;
                break;
            }
        }
        if (!known) out += '&';
    }
    return out;
}

// "<tag>value</tag>" on one line (valgrind writes each leaf so): the tag and the value.
bool leaf(std::string_view line, std::string& tag, std::string& value) {
    const std::size_t open = line.find('<');
    if (open == std::string_view::npos) return false;
    const std::size_t close = line.find('>', open);
    const std::size_t end = line.rfind("</");
    // The end must lie after the opening tag's '>', so a lone "<frame>" or "</stack>" is not a
    // leaf; "<fn>main</fn>" gives the tag "fn" and the value "main".
    if (close == std::string_view::npos || end == std::string_view::npos || end <= close) return false;
    tag = std::string(line.substr(open + 1, close - open - 1));
    value = unescaped(line.substr(close + 1, end - close - 1));
    return true;
}

std::string_view trimmed(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

std::vector<AnalyzerError> read_analyzer_report(const std::string& out) {
    std::vector<AnalyzerError> errors;
    // Holds the child's lines from the start of the output and is never cleared, so each error's
    // `before` holds every child line before it, not only those since the previous error.
    std::string before;
    bool in_error = false, in_xwhat = false;
    AnalyzerError error;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string_view line(out.data() + start, end - start);
        // The last line need not end in '\n': end is then out.size(), and start moves past it,
        // which ends the loop.
        start = end + 1;
        if (!is_analyzer_line(line)) {
            before.append(line).append("\n");
            continue;
        }
        const std::string_view item = trimmed(line);
        if (item == "<error>") {
            in_error = true;
            error = AnalyzerError{};
            error.before = before;
            continue;
        }
        // Everything outside <error>...</error> is skipped.
        if (!in_error) continue;
        if (item == "</error>") {
            in_error = false;
            errors.push_back(std::move(error));
            continue;
        }
        // A leak's text, and Helgrind's extra lines, come inside <xwhat> and <xauxwhat>.
        if (item == "<xwhat>" || item == "<xauxwhat>") {
            in_xwhat = item == "<xwhat>";
            // <xauxwhat> opens an empty aux entry that its <text> leaf then fills; a plain
            // <auxwhat> leaf is pushed whole below.
            if (!in_xwhat) error.aux.emplace_back();
            continue;
        }
        if (item == "</xwhat>" || item == "</xauxwhat>") {
            in_xwhat = false;
            continue;
        }
        if (item == "<stack>") {
            error.stacks.emplace_back();
            continue;
        }
        // A frame before any stack has nowhere to go and is ignored.
        if (item == "<frame>" && !error.stacks.empty()) {
            error.stacks.back().emplace_back();
            continue;
        }
        std::string tag, value;
        if (!leaf(item, tag, value)) continue;
        // A frame's leaf tags fill the newest frame of the newest stack; when there is none yet,
        // they are dropped.
        Frame* frame = error.stacks.empty() || error.stacks.back().empty() ? nullptr : &error.stacks.back().back();
        if (tag == "kind") {
            error.kind = value;
        } else if (tag == "what") {
            error.what = value;
        } else if (tag == "text") {
            // Inside <xwhat> the text is the error's description; inside <xauxwhat> it fills the
            // entry pushed when that element opened.
            if (in_xwhat) {
                error.what = value;
            } else if (!error.aux.empty()) {
                error.aux.back() = value;
            }
        } else if (tag == "auxwhat") {
            error.aux.push_back(value);
        } else if (frame != nullptr && tag == "ip") {
            frame->address = value;
        } else if (frame != nullptr && tag == "obj") {
            frame->object = value;
        } else if (frame != nullptr && tag == "fn") {
            frame->function = value;
        } else if (frame != nullptr && tag == "file") {
            frame->file = value;
        } else if (frame != nullptr && tag == "line") {
            // For text that is not a number, from_chars leaves frame->line as it was.
            std::from_chars(value.data(), value.data() + value.size(), frame->line);
        }
    }
    return errors;
}

// The complement of read_analyzer_report's split: only the child's lines, each ending in '\n' even
// when the output's last line did not.
std::string child_lines(const std::string& out) {
    std::string text;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string_view line(out.data() + start, end - start);
        if (!is_analyzer_line(line)) text.append(line).append("\n");
        start = end + 1;
    }
    return text;
}

}  // namespace check
