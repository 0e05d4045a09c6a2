// Hostile texts in every place; text results readable and kept until the next call.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "call_parser.h"
#include "checks.h"
#include "process_view.h"

namespace check {

// Reads a text result through: its length, every byte, and that it stays as it was while this
// process allocates (which reuses memory the module has freed). Three judgements, each able to
// see what the others may not: a result in the calling thread's stack below the caller (`below`,
// an address in the frame that made the call), which is the export's own frame, gone once it
// returns; freed memory that the C library filled with its fill byte (glibc's MALLOC_PERTURB_,
// which the child runs with: blocks too large for its per-thread cache); and memory that changes
// while this process allocates (any allocator). A call replayed alone reads its result at once,
// before any of that happens, and shows none of them: the check run in one process does.
void check_result(Probe& probe, const char* result, const std::string& reading, const StackRange& stack,
                  std::uintptr_t below) {
    if (result == nullptr) return;
    auto call_of = [&] { return probe.scenario().empty() ? std::string("the export") : probe.scenario().back().text; };
    const char* const keep = "; keep the result in storage that lives until the next call";
    if (stack.contains(result) && reinterpret_cast<std::uintptr_t>(result) < below) {
        probe.fail_check("the text result of " + call_of() + " points into the calling thread's stack, below the caller: "
                         "into the export's own frame, which is gone once it returns" + keep + " (a module-wide string)");
        return;
    }
    probe.stage_line(reading);
    // First, allocating nothing: the fill. (An allocation may give the freed memory back to the
    // system first: Windows' heap does, and the read would then crash rather than see the fill.)
    std::size_t run = 0, length = 0;
    bool filled = false;
    for (; result[length] != '\0'; ++length) {
        run = result[length] == '\xa5' ? run + 1 : 0;
        filled = filled || run >= 8;
    }
    const std::string call = call_of();
    if (filled) {
        probe.fail_check("the text result of " + call + " holds the freed-memory fill (0xa5 bytes): it points into "
                         "memory freed before it was returned" + keep);
    } else {
        const std::string copy(result, length);
        std::vector<char*> blocks;
        blocks.reserve(512);  // more than the sizes below: only the blocks are allocated while it is watched
        for (std::size_t size = 1; size <= length + 129; size += size < 256 ? 1 : size / 8) {
            char* block = static_cast<char*>(std::malloc(size));
            if (block == nullptr) break;
            std::memset(block, 'Z', size);
            blocks.push_back(block);
        }
        // Read up to the first change only, and then within its page: past it the memory may be
        // gone (a freed block given back to the system; Windows decommits them).
        std::size_t changed = 0;
        while (changed < length && result[changed] == copy[changed]) ++changed;
        const bool unchanged = changed == length && result[length] == '\0';
        // This process's own bytes in it: the allocator handed its memory out again.
        constexpr std::uintptr_t kPage = 4096;  // no target has smaller pages
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(result) + changed;
        const std::size_t in_page = std::min<std::size_t>(length - changed, kPage - at % kPage);
        const bool reused = changed < length && std::memchr(result + changed, 'Z', in_page) != nullptr &&
                            copy.find('Z') == std::string::npos;
        for (char* block : blocks) std::free(block);
        if (!unchanged) {
            // What is known of where it points, in parentheses: the same finding either way.
            probe.fail_check("the text result of " + call + " changed before the next call into the module, while this "
                             "process allocated memory: the storage it points into did not outlive the call" +
                             (stack.contains(result) ? std::string(" (it is in the calling thread's stack)")
                              : reused ? std::string(" (this process's allocations were given it: the module had freed it)")
                                       : std::string()) +
                             keep);
        }
    }
    probe.stage("");
}

void check_texts(Probe& probe) {
    if (!open_or_fail(probe)) return;
    const Export* maker = probe.maker();
    probe.road();
    const double handle = maker ? probe.call(*maker, {}, "h") : 0.0;
    const std::vector<Line> setup = probe.scenario();
    const std::string megabyte(std::size_t{1} << 20, 'x');
    struct Case {
        const char* name;
        const char* value;
    };
    const Case table[] = {
        {"a null pointer", nullptr},
        {"the empty text", ""},
        {"a 1 MiB text", megabyte.c_str()},
        {"invalid UTF-8", "\xff\xfe\xc0\xaf\xed\xa0\x80\xc3"},
    };
    bool any = false;
    const StackRange stack = this_thread_stack();
    auto run = [&](const Export& e, const std::vector<RawArgument>& arguments) -> const char* {
        if (e.signature.result != 's') {
            probe.call(e, arguments);
            return nullptr;
        }
        const std::string reading = Probe::stage_text("a text result of " + e.name +
                                                      " that points to memory that is gone (freed and unmapped), read "
                                                      "after the call");
        volatile char here = 0;  // above every frame of the call
        const char* result = probe.call_text(e, arguments);
        check_result(probe, result, reading, stack, reinterpret_cast<std::uintptr_t>(&here));
        return result;
    };
    for (const Export& e : probe.exports()) {
        const std::string& kinds = e.signature.arguments;
        if (kinds.find('s') == std::string::npos && e.signature.result != 's') continue;
        any = true;
        if (kinds.find('s') == std::string::npos) {
            probe.road(setup);
            run(e, filled(e, std::string::npos, {}, handle));
            continue;
        }
        for (std::size_t position = 0; position < kinds.size(); ++position) {
            if (kinds[position] != 's') continue;
            for (const Case& c : table) {
                probe.road(setup);
                run(e, filled(e, position, text(c.value), handle));
            }
        }
        if (e.signature.result != 's') continue;
        // Its own previous result as every text argument at once (the same pointer twice), and a
        // pointer into it: the module must read its arguments before it lets that result go.
        auto all_texts = [&](const char* value) {
            std::vector<RawArgument> arguments = filled(e, std::string::npos, {}, handle);
            for (std::size_t i = 0; i < kinds.size(); ++i) {
                if (kinds[i] == 's') arguments[i] = text(value);
            }
            return arguments;
        };
        probe.road(setup);
        const std::string first = [&] {
            const char* r = run(e, all_texts("abc"));
            return r ? std::string(r) : std::string();
        }();
        const char* again = run(e, all_texts("abc"));
        const bool repeatable = again != nullptr && first == again;
        probe.unreproducible();
        const char* own = run(e, all_texts(again));
        const std::string from_own = own ? own : "";
        if (repeatable) {
            const std::string copy = first;
            const char* from_copy = run(e, all_texts(copy.c_str()));
            if (from_copy == nullptr || from_own != from_copy) {
                probe.fail(e.name + " given its own previous result returns another text than given a copy of it: it "
                           "reads its arguments after letting that result go");
            }
        }
        const char* r = run(e, all_texts("abcdef"));
        if (r != nullptr && *r != '\0') run(e, all_texts(r + 1));
    }
    if (!any) probe.note("no export takes or returns a text");
    probe.close();
}

}  // namespace check
