// Hostile texts in every place, and texts as hosts pass them (read-only, gone once the call
// returns); text results readable and kept until the next call, also when given back as an
// argument; every export on a thread with a host's small stack.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "call_parser.h"
#include "checks.h"
#include "host_memory.h"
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

namespace {

// Blocks of many sizes, allocated and written while it lives, as a host's own allocations are.
class HeldBlocks {
public:
    HeldBlocks() {
        for (std::size_t size = 8; size <= 8192; size += size / 2) {
            for (int i = 0; i < 4; ++i) {
                if (char* block = static_cast<char*>(std::malloc(size))) {
                    std::memset(block, 'Z', size);
                    blocks_.push_back(block);
                }
            }
        }
    }
    ~HeldBlocks() {
        for (char* block : blocks_) std::free(block);
    }
    HeldBlocks(const HeldBlocks&) = delete;
    HeldBlocks& operator=(const HeldBlocks&) = delete;

private:
    std::vector<char*> blocks_;
};

// The call as hosts make it: each text argument in read-only pages of its own (a literal, a
// string the host shares), given back as soon as the call returns, before the result is read (a
// host's temporary string, a garbage-collected buffer).
void as_hosts_pass_texts(Probe& probe, const Export& e, const std::vector<Line>& setup, double handle,
                         const StackRange& stack) {
    probe.road(setup);
    std::vector<RawArgument> arguments = filled(e, std::string::npos, {}, handle);
    std::vector<std::string> writable;
    writable.reserve(arguments.size());
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (!arguments[i].is_text) continue;
        writable.push_back("a host's text " + std::to_string(i) + ", read-only");
        arguments[i].text = writable.back().c_str();
    }
    // The same call with the texts in writable memory first: a crash there is not the pages'.
    if (e.signature.result == 's') {
        probe.call_text(e, arguments);
    } else {
        probe.call(e, arguments);
    }
    std::vector<std::unique_ptr<PagedText>> texts;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (!arguments[i].is_text) continue;
        texts.push_back(std::make_unique<PagedText>(arguments[i].text));
        if (texts.back()->get() == nullptr) return;  // no pages to be had: nothing to judge
        arguments[i].text = texts.back()->get();
    }
    // Made beforehand: nothing below allocates until the result has been read through, so that
    // freed memory is not handed out again before it is looked at.
    const std::string reading = Probe::stage_text("a text result of " + e.name + " that points to memory that is "
                                                  "gone (freed and unmapped), read after the call");
    probe.stage(e.name + " wrote into an argument text, which the host passed in read-only memory, as hosts pass "
                "literals and strings they share: copy an argument before changing it");
    volatile char here = 0;  // above every frame of the call
    const char* result = nullptr;
    if (e.signature.result == 's') {
        result = probe.call_text(e, arguments);
    } else {
        probe.call(e, arguments);
    }
    probe.stage_line(reading);
    if (result == nullptr) return probe.stage("");
    const std::string& call = probe.scenario().back().text;
    for (const auto& t : texts) {
        if (!t->contains(result)) continue;
        probe.fail_check("the text result of " + call + " points into its argument text, which the host may free or "
                         "reuse as soon as the call returns: copy the result into storage of the module's own");
        return probe.stage("");
    }
    for (const auto& t : texts) t->release();
    check_result(probe, result, reading, stack, reinterpret_cast<std::uintptr_t>(&here));
}

struct StackCalls {
    Probe* probe;
    std::size_t stack;
};

// Every export once (after a new object, where the module makes them: an export may end the one
// it is given) on a thread with a host's small stack; first on one with a large stack, so that a
// crash there is named by its call, not by the stack.
void on_a_hosts_stack(Probe& probe) {
    probe.road();
    probe.unreproducible();  // modhost's own thread has the system's large stack
    for (const std::size_t stack : {std::size_t{8} << 20, kHostStack}) {
        StackCalls calls{&probe, stack};
        const bool ran = run_on_stack(stack, [](void* context) {
            StackCalls& c = *static_cast<StackCalls*>(context);
            Probe& p = *c.probe;
            for (const Export& e : p.exports()) {
                if (e.signature.arguments.empty() || e.name == "DeleteClass") continue;
                const double handle = p.maker() ? p.call(*p.maker(), {}) : 0.0;
                if (c.stack == kHostStack) {
                    p.stage(e.name + " needs more than " + std::to_string(kHostStack / 1024) + " KiB of stack: it "
                            "crashed on a thread with that much, and hosts' threads have 256 KiB to 1 MiB; allocate "
                            "large buffers, or make them static, rather than keep them on the stack");
                }
                const std::vector<RawArgument> arguments = filled(e, std::string::npos, {}, handle);
                if (e.signature.result == 's') {
                    p.call_text(e, arguments);
                } else {
                    p.call(e, arguments);
                }
                p.stage("");
                if (const Export* end = p.find("DeleteClass"); end != nullptr && p.maker() != nullptr) {
                    p.call(*end, {number(handle)});
                }
            }
        }, &calls);
        if (!ran) {
            probe.note("no thread with a " + std::to_string(stack / 1024) + " KiB stack could be started");
            return;
        }
    }
}

}  // namespace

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
    std::vector<std::string> own_results;  // the exports that take and return a text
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
        as_hosts_pass_texts(probe, e, setup, handle, stack);
        if (e.signature.result == 's') own_results.push_back(e.name);
    }
    on_a_hosts_stack(probe);
    // Its own previous result as every text argument at once (the same pointer twice), and a
    // pointer into it: the module must read its arguments before it lets that result go. In a
    // fresh load each, so that the module's buffers start small, as in a host's first calls.
    for (const std::string& name : own_results) {
        probe.close();
        if (!open_or_fail(probe)) return;
        const Export& e = *probe.find(name);
        const std::string& kinds = e.signature.arguments;
        probe.road();
        const double made = probe.maker() ? probe.call(*probe.maker(), {}, "h") : 0.0;
        auto all_texts = [&](const char* value) {
            std::vector<RawArgument> arguments = filled(e, std::string::npos, {}, made);
            for (std::size_t i = 0; i < kinds.size(); ++i) {
                if (kinds[i] == 's') arguments[i] = text(value);
            }
            return arguments;
        };
        // Long enough that a result built from it outgrows its block: a module that grows the
        // block (realloc) before it reads its arguments reads the old one, freed.
        const std::string start(100, 'a');
        const std::string first = [&] {
            const char* r = run(e, all_texts(start.c_str()));
            return r ? std::string(r) : std::string();
        }();
        const char* again = run(e, all_texts(start.c_str()));
        const bool repeatable = again != nullptr && first == again;
        probe.unreproducible();
        // Its result given back a few times, growing: a block grown in place (the heap's free
        // memory lay behind it) hides the fault, one grown elsewhere shows it.
        const char* current = again;
        std::string previous = first;
        for (int step = 0; step < 8 && current != nullptr; ++step) {
            const char* own = nullptr;
            {
                // This process allocates between the calls, as a host does, so that the memory
                // behind the module's result is taken and a growing realloc has to move it.
                const HeldBlocks held;
                // Judged by what it gives, against the same call given a copy: read through, a
                // result built from freed bytes would be named as one in freed memory.
                own = probe.call_text(e, all_texts(current));
            }
            const std::string from_own = own ? own : "";
            if (!repeatable) break;
            current = run(e, all_texts(previous.c_str()));
            if (current == nullptr || from_own != current) {
                probe.fail(e.name + " given its own previous result returns another text than given a copy of it: it "
                           "reads its arguments after letting that result go (freed, or moved by realloc)");
                break;
            }
            previous = from_own;
            if (previous.size() > (std::size_t{1} << 20)) break;
        }
        const char* r = run(e, all_texts("abcdef"));
        if (r != nullptr && *r != '\0') run(e, all_texts(r + 1));
    }
    if (!any) probe.note("no export takes or returns a text");
    probe.close();
}

}  // namespace check
