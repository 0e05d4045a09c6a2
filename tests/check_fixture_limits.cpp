// Kinds with a limit on their live objects (typed.h): a copied kind, `counter` (at most 8), an
// owned kind, `pool` (at most 6), and an owned kind made from a pool, `cursor` (at most 6), which
// keeps its pool's state alive after PoolClose. modhost --check must keep to each limit in every
// check, and find that making past it fails cleanly. Built also with one fault:
//   LIMIT_NOT_KEPT  the description states "limit counter 8" and the module makes any number
#include <charconv>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "typed.h"

namespace {

struct Counter {
    double value;
};

// What a pool owns, shared with the cursors made from it.
struct PoolState {
    std::mutex lock;
    std::vector<double> block = std::vector<double>(64);  // a resource of its own, freed with it
};

struct Pool {
    std::shared_ptr<PoolState> state = std::make_shared<PoolState>();
};

struct Cursor {
    std::shared_ptr<PoolState> pool;
    std::mutex lock;
    double at = 0.0;
};

}  // namespace

#if defined(KIT_FAULT_LIMIT_NOT_KEPT)
DBLKIT_HANDLE_KIND(Counter, counter)
// The line a limit of 8 would add, with no limit kept.
static ::dblkit::typed_detail::Registration limit_stated{"limit counter 8"};
#else
DBLKIT_HANDLE_KIND(Counter, counter, 8)
#endif
DBLKIT_OWNED_KIND(Pool, pool, 6)
DBLKIT_OWNED_KIND(Cursor, cursor, 6)

namespace {

dblkit::Handle<Counter> counter_new() { return dblkit::make(Counter{0.0}); }
double counter_set(dblkit::Handle<Counter> c, double x) { return c.store(Counter{x}) ? x : 0.0; }
double counter_get(dblkit::Handle<Counter> c) { return c->value; }
void counter_free(dblkit::Ends<Counter>) {}

dblkit::Handle<Pool> pool_open() { return dblkit::make(std::make_unique<Pool>()); }
double pool_set(dblkit::Handle<Pool> p, double x) {
    const std::lock_guard<std::mutex> hold(p->state->lock);
    p->state->block[0] = x;
    return x;
}
double pool_get(dblkit::Handle<Pool> p) {
    const std::lock_guard<std::mutex> hold(p->state->lock);
    return p->state->block[0];
}
void pool_close(dblkit::Ends<Pool>) {}

// A number as text, whatever the host's locale.
std::string shown(double x) {
    char text[32];
    const auto [end, problem] = std::to_chars(text, text + sizeof text, x);
    return problem == std::errc{} ? std::string(text, end) : std::string("?");
}

dblkit::Handle<Cursor> cursor_open(dblkit::Handle<Pool> p) {
    auto cursor = std::make_unique<Cursor>();
    cursor->pool = p->state;
    return dblkit::make(std::move(cursor));
}
double cursor_move(dblkit::Handle<Cursor> c, double at) {
    const std::lock_guard<std::mutex> hold(c->lock);
    c->at = at;
    return at;
}
// Where the cursor is, and what its pool holds: readable after the pool's handle is ended.
std::string cursor_show(dblkit::Handle<Cursor> c) {
    double at = 0.0;
    {
        const std::lock_guard<std::mutex> hold(c->lock);
        at = c->at;
    }
    double in = 0.0;
    {
        const std::lock_guard<std::mutex> hold(c->pool->lock);
        in = c->pool->block[0];
    }
    return shown(at) + " in " + shown(in);
}
void cursor_close(dblkit::Ends<Cursor>) {}

}  // namespace

DBLKIT_TYPED(LimitCounterNew, counter_new, 0)
DBLKIT_TYPED(LimitCounterSet, counter_set, 2)
DBLKIT_TYPED(LimitCounterGet, counter_get, 1)
DBLKIT_TYPED(LimitCounterFree, counter_free, 1)
DBLKIT_TYPED(PoolOpen, pool_open, 0)
DBLKIT_TYPED(PoolSet, pool_set, 2)
DBLKIT_TYPED(PoolGet, pool_get, 1)
DBLKIT_TYPED(PoolClose, pool_close, 1)
DBLKIT_TYPED(CursorOpen, cursor_open, 1)
DBLKIT_TYPED(CursorMove, cursor_move, 2)
DBLKIT_TYPED(CursorShow, cursor_show, 1)
DBLKIT_TYPED(CursorClose, cursor_close, 1)
DBLKIT_DESCRIBED_MODULE()
