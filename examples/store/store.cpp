// store: notes kept in SQLite databases, a module on the kit's typed exports with two kinds of
// handle. A store owns a connection to a database in memory (closed with sqlite3_close_v2 when the
// store is destroyed); a query owns a prepared statement over a store's notes and shares its
// connection, so a query still runs after StoreClose. Both are owned kinds: each object lives in
// one place behind a generation handle, a call reaches it while it runs, and StoreClose or
// QueryClose destroys it once no call uses it (unloading the module destroys what the host left).
// Each kind states a limit on its live objects, which the kit keeps: a host that leaks handles
// cannot make the module hold more than 16 connections. Any export may be called from any thread.
#include <dblkit/typed.h>

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// A connection, closed when the last store or query that shares it is destroyed.
class Connection {
public:
    Connection() {
        // Serialised: calls on several threads may share the connection.
        const int opened = sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                           nullptr);
        if (opened != SQLITE_OK ||
            sqlite3_exec(db_, "CREATE TABLE notes (key TEXT PRIMARY KEY, text TEXT NOT NULL)", nullptr, nullptr, nullptr) !=
                SQLITE_OK) {
            const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(opened);
            sqlite3_close_v2(db_);
            throw std::runtime_error("cannot open a database: " + why);
        }
    }
    ~Connection() { sqlite3_close_v2(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const noexcept { return db_; }
    [[noreturn]] void fail() const { throw std::runtime_error(sqlite3_errmsg(db_)); }

private:
    sqlite3* db_ = nullptr;
};

// A statement, finalised with its owner.
struct Statement {
    sqlite3_stmt* statement = nullptr;
    Statement(const Connection& db, const char* sql) {
        if (sqlite3_prepare_v2(db.get(), sql, -1, &statement, nullptr) != SQLITE_OK) db.fail();
    }
    ~Statement() { sqlite3_finalize(statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
};

struct Store {
    std::shared_ptr<Connection> db = std::make_shared<Connection>();
};

// A query over the notes from a key on, in the order of their keys. Its connection first, so
// that the statement is finalised before the connection may close.
struct Query {
    std::shared_ptr<Connection> db;
    Statement rows;
    std::mutex lock;  // a statement steps on one thread at a time
    std::string from;

    explicit Query(std::shared_ptr<Connection> shared)
        : db(std::move(shared)), rows(*db, "SELECT key, text FROM notes WHERE key >= ?1 ORDER BY key") {
        bind("");
    }
    void bind(std::string_view key) {
        sqlite3_reset(rows.statement);
        if (sqlite3_bind_text(rows.statement, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
            db->fail();
        }
        from = key;
    }
};

}  // namespace

DBLKIT_OWNED_KIND(Store, store, 16)  // "[store]" in the signatures; at most 16 live
DBLKIT_OWNED_KIND(Query, query, 64)

namespace {

dblkit::Handle<Store> open_store() { return dblkit::make(std::make_unique<Store>()); }

// The text's length as SQLite takes it: a text of 2 GiB or more is refused.
int length_of(std::string_view text) {
    if (text.size() > 0x7fffffff) throw std::length_error("a text of 2 GiB or more");
    return static_cast<int>(text.size());
}

double put(dblkit::Handle<Store> store, std::string_view key, std::string_view text) {
    const Connection& db = *store->db;
    Statement insert(db, "INSERT INTO notes (key, text) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET text = ?2");
    if (sqlite3_bind_text(insert.statement, 1, key.data(), length_of(key), SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(insert.statement, 2, text.data(), length_of(text), SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_step(insert.statement) != SQLITE_DONE) {
        db.fail();
    }
    return 1.0;
}

// The text of a key; empty if there is none.
std::string get(dblkit::Handle<Store> store, std::string_view key) {
    const Connection& db = *store->db;
    Statement select(db, "SELECT text FROM notes WHERE key = ?1");
    if (sqlite3_bind_text(select.statement, 1, key.data(), length_of(key), SQLITE_TRANSIENT) != SQLITE_OK) db.fail();
    const int step = sqlite3_step(select.statement);
    if (step == SQLITE_DONE) return {};
    if (step != SQLITE_ROW) db.fail();
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.statement, 0));
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(select.statement, 0)));
}

double count(dblkit::Handle<Store> store) {
    const Connection& db = *store->db;
    Statement select(db, "SELECT count(*) FROM notes");
    if (sqlite3_step(select.statement) != SQLITE_ROW) db.fail();
    return static_cast<double>(sqlite3_column_int64(select.statement, 0));
}

void close_store(dblkit::Ends<Store>) {}

dblkit::Handle<Query> open_query(dblkit::Handle<Store> store) { return dblkit::make(std::make_unique<Query>(store->db)); }

// Starts the query again, at the first key not below `key`.
void query_from(dblkit::Handle<Query> query, std::string_view key) {
    const std::lock_guard<std::mutex> hold(query->lock);
    query->bind(key);
}

std::string query_start(dblkit::Handle<Query> query) {
    const std::lock_guard<std::mutex> hold(query->lock);
    return query->from;
}

// The next note, as "key=text"; empty once there are no more.
std::string query_next(dblkit::Handle<Query> query) {
    const std::lock_guard<std::mutex> hold(query->lock);
    sqlite3_stmt* rows = query->rows.statement;
    const int step = sqlite3_step(rows);
    if (step == SQLITE_DONE) return {};
    if (step != SQLITE_ROW) query->db->fail();
    auto column = [rows](int i) {
        return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(rows, i)),
                                static_cast<std::size_t>(sqlite3_column_bytes(rows, i)));
    };
    return std::string(column(0)) + "=" + std::string(column(1));
}

void close_query(dblkit::Ends<Query>) {}

}  // namespace

DBLKIT_TYPED(StoreOpen, open_store, 0, "Opens an empty store: an SQLite database in memory.")
DBLKIT_TYPED(StorePut, put, 3, "Sets the text of a key.")
DBLKIT_TYPED(StoreGet, get, 2, "The text of a key; empty if there is none.")
DBLKIT_TYPED(StoreCount, count, 1, "How many keys the store holds.")
DBLKIT_TYPED(StoreClose, close_store, 1, "Ends a store; its queries still run.")
DBLKIT_TYPED(QueryOpen, open_query, 1, "A query over a store's notes in the order of their keys.")
DBLKIT_TYPED(QueryFrom, query_from, 2, "Starts the query again at the first key not below this one.")
DBLKIT_TYPED(QueryStart, query_start, 1, "The key the query started from.")
DBLKIT_TYPED(QueryNext, query_next, 1, "The next note as key=text; empty once there are no more.")
DBLKIT_TYPED(QueryClose, close_query, 1, "Ends a query.")
DBLKIT_DESCRIBED_MODULE()
