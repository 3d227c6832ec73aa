/*
 * Keeps notifications as rows of one SQLite table, where leaving the active list means setting a
 * flag and not deleting. Both insert calls fill a row and hand it to one shared path, which
 * numbers it from the node's counter, dismisses the active rows it replaces and writes it in a
 * single transaction. The other updates are single statements whose changed-row count becomes the
 * caller's answer, except marking seen, which reads, edits and rewrites a stored set under the
 * write lock. Inner helpers speak SqliteError, and the public functions turn that into NotifError.
 * A database must come from the open functions first, since they create the table, its later
 * columns and its index.
 */
#include "vyn/store/notif/notif_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "notif_internal.hpp"
#include "vyn/store/sqlite_tuning.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/proto/decimal.hpp"

namespace vyn::store {

namespace {

using notif_detail::columns;
using notif_detail::from_column;
using notif_detail::sqlite_failure;
using notif_detail::to_column;

// Only the first nine columns stand here. An existing table is left as it is by IF NOT EXISTS, so
// a column added to this text would never reach an older file; it has to go into
// notif_upgrade_columns, which notifs_open applies to new and old files alike.
constexpr std::string_view create_sql =
    "CREATE TABLE IF NOT EXISTS notifs (notif_id TEXT PRIMARY KEY, subnet TEXT NOT NULL, kind TEXT NOT NULL, "
    "from_id TEXT NOT NULL, body TEXT NOT NULL, created_ms INTEGER NOT NULL, dismissed INTEGER NOT NULL "
    "DEFAULT 0, seen TEXT NOT NULL DEFAULT '[]', last_surfaced_ms INTEGER NOT NULL DEFAULT 0)";

// The active rows of a subnet in list order. Rows are never deleted, so a
// long-lived store is mostly dismissed history; the surfacing pass lists and
// expires one subnet's active rows for every endpoint on every pass, and each
// coalescing insert looks for the active rows it replaces. With this partial
// index those cost the active rows, not the whole table.
constexpr std::string_view create_active_index_sql =
    "CREATE INDEX IF NOT EXISTS notifs_active ON notifs (subnet, created_ms, notif_id) WHERE dismissed = 0";

// In the order older files gained them; a new file ends with these four.
constexpr std::array<ColumnSpec, 4> notif_upgrade_columns = {{
    {"scope", "TEXT NOT NULL DEFAULT 'subnet'"},
    {"coalesce_key", "TEXT"},
    {"expires_ms", "INTEGER"},
    {"to_id", "TEXT"},
}};

// Scope, subnet, kind and key must all match, so the same key under another kind stays active
// beside the new row.
constexpr std::string_view coalesce_sql =
    "UPDATE notifs SET dismissed = 1 WHERE dismissed = 0 AND scope = ?1 AND subnet = ?2 AND kind = ?3 AND "
    "coalesce_key = ?4";
// The bound is inclusive: a row with expires_ms 1000 is dismissed by a pass at 1000. A row with no
// expiry is left alone.
constexpr std::string_view expire_sql =
    "UPDATE notifs SET dismissed = 1 WHERE subnet = ?1 AND dismissed = 0 AND expires_ms IS NOT NULL AND "
    "expires_ms <= ?2";
// The dismissed = 0 test also serves the count: dismissing a row a second time changes no row,
// which notif_dismiss reports as false.
constexpr std::string_view dismiss_sql =
    "UPDATE notifs SET dismissed = 1 WHERE notif_id = ?1 AND dismissed = 0";
// Wider than coalesce_sql: it looks at neither scope nor kind, so one key can clear rows of
// several kinds in the subnet.
constexpr std::string_view dismiss_coalesced_sql =
    "UPDATE notifs SET dismissed = 1 WHERE subnet = ?1 AND dismissed = 0 AND coalesce_key = ?2";
// There is no subnet condition, so one run clears these notices across the whole store.
constexpr std::string_view dismiss_update_notices_sql =
    "UPDATE notifs SET dismissed = 1 WHERE dismissed = 0 AND from_id = 'vyn-update' AND kind IN ('consent', "
    "'rollback')";
// The stored time only moves forward. With 500 stored, a call with 400 or 500 changes nothing and
// a call with 600 does.
constexpr std::string_view mark_surfaced_sql =
    "UPDATE notifs SET last_surfaced_ms = ?2 WHERE notif_id = ?1 AND last_surfaced_ms < ?2";
// This overwrites the whole set, so the text bound here must come from a read made in the same
// transaction, as notif_mark_seen does; otherwise another writer's id could be lost.
constexpr std::string_view set_seen_sql = "UPDATE notifs SET seen = ?2 WHERE notif_id = ?1";
// Every id this node numbered sorts between "<node>:" and "<node>;", so the
// primary key's index finds them without a scan.
constexpr std::string_view own_ids_sql = "SELECT notif_id FROM notifs WHERE notif_id >= ?1 AND notif_id < ?2";

// The kind decides which member NotifError::text() reads, so kind and io have to be set together.
NotifError io_failure(IoError e) {
    NotifError out;
    out.kind = NotifError::Kind::Io;
    out.io = std::move(e);
    return out;
}

std::uint64_t wall_clock_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0; the cast below would turn a negative count into a huge
    // time.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The column list is fixed, so each full statement is built once.
const std::string& select_active_sql() {
    // The id breaks ties between rows of the same millisecond, and it compares as text: "a:10" is
    // listed before "a:9".
    static const std::string sql = fmt::format(
        "SELECT {} FROM notifs WHERE subnet = ?1 AND dismissed = 0 ORDER BY created_ms ASC, notif_id ASC",
        columns);
    return sql;
}

const std::string& select_all_sql() {
    static const std::string sql =
        fmt::format("SELECT {} FROM notifs WHERE subnet = ?1 ORDER BY created_ms ASC, notif_id ASC", columns);
    return sql;
}

// The list operations' one query: every row of the statement, in its order.
std::expected<std::vector<NotifRow>, SqliteError> notifs_select_where(Database& db, const std::string& sql,
                                                                      std::string_view param) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, param);
    std::vector<NotifRow> rows;
    for (;;) {
        // A step has three outcomes: an error, which drops the rows gathered so far, no further
        // row, which ends the list, or a row to read. Callers therefore get the complete list or
        // an error, never a part of it.
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return rows;
        rows.push_back(notif_detail::row_from(*st));
    }
}

// Prepares the statement, lets the callback bind its parameters, runs it and returns how many rows
// it changed. SQLite counts the rows an UPDATE matched even if the new value equals the old one,
// so the conditions in the SQL are what make the count meaningful.
std::expected<std::uint64_t, SqliteError> run_counting(Database& db, std::string_view sql,
                                                       const std::function<void(Statement&)>& bind) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    bind(*st);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    // Read straight after the run, because a later write on the same connection would replace the
    // count.
    return static_cast<std::uint64_t>(db.changes());
}

// Carries a result over to NotifResult: the value is moved, not copied, and the error is wrapped
// by sqlite_failure. The void case needs its own branch since there is no value to take out.
template <class T>
NotifResult<T> lift_sqlite(std::expected<T, SqliteError>&& r) {
    if (!r) return std::unexpected(sqlite_failure(std::move(r.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

// Coalescing and the insert, under one write lock.
std::expected<void, SqliteError> insert_coalescing(Database& db, const NotifRow& row) {
    // The write lock is taken at the start, so no other connection can write between the
    // dismissals and the insert. Every early return below leaves before the commit, so older rows
    // are not given up for a row that failed to go in.
    auto tx = ImmediateTransaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    if (row.coalesce_key) {
        // This has to run before the insert. The new row carries the same scope, subnet, kind and
        // key, so run afterwards the update would dismiss it as well.
        auto st = db.prepare(coalesce_sql);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, notif_scope_word(row.scope))
                         .bind(2, row.subnet)
                         .bind(3, row.kind)
                         .bind(4, *row.coalesce_key)
                         .run();
            !r)
            return r;
    }
    if (auto r = notif_detail::insert_row(db, row); !r) return r;
    return tx->commit();
}

// Only the extended code tells a taken notif_id from other constraint failures, such as a NOT NULL
// one, which a fresh number would not cure.
bool is_id_clash(const SqliteError& e) {
    return e.extended_code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// The largest n of the stored ids "<node>:<n>"; none when there is none.
std::expected<std::optional<std::uint64_t>, SqliteError> largest_own_number(Database& db,
                                                                            std::string_view node_id) {
    // For node "a" the range runs from "a:" up to but not including "a;", as ';' directly follows
    // ':' in ASCII. "a:7" is inside it, while "ab:1" is not, because 'b' sorts after ';'.
    const std::string low = fmt::format("{}:", node_id);
    const std::string high = fmt::format("{};", node_id);
    auto st = db.prepare(own_ids_sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, low).bind(2, high);
    std::optional<std::uint64_t> largest;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return largest;
        std::string id = st->column_text(0);
        // The range guarantees that the id starts with low, so cutting off that many characters
        // stays within the string.
        std::string_view digits = std::string_view(id).substr(low.size());
        // The maximum is taken over numbers because text order would put "a:10" below "a:9". An id
        // whose tail is not a decimal number is passed over.
        auto n = proto::decimal_u64(digits);
        if (!n) continue;
        largest = std::max(largest.value_or(0), *n);
    }
}

// The common path of both insert functions. It takes the row by value, fills in the id and the
// creation time, and returns it as stored, so callers learn the id without another query.
NotifResult<NotifRow> insert_new(Database& db, std::string_view node_id, EpochCounter& epoch, NotifRow row) {
    // Checked before the counter is touched, so a refused key uses up no number. "build:7" passes;
    // "build", ":7" and "build:" do not.
    if (row.coalesce_key && !coalesce_key_check(*row.coalesce_key)) {
        NotifError e;
        e.kind = NotifError::Kind::BadCoalesceKey;
        e.message = std::string(coalesce_key_message);
        return std::unexpected(std::move(e));
    }
    auto number = epoch_next(epoch);
    if (!number) return std::unexpected(io_failure(std::move(number.error())));
    row.notif_id = fmt::format("{}:{}", node_id, *number);
    row.created_ms = wall_clock_ms();
    auto inserted = insert_coalescing(db, row);
    if (!inserted && is_id_clash(inserted.error())) {
        // The counter is behind ids this node already used (its file was lost or
        // read as damaged): move it past the largest one and try once more.
        auto largest = largest_own_number(db, node_id);
        if (!largest) return std::unexpected(sqlite_failure(std::move(largest.error())));
        // If no stored id had a usable number, the counter is left where it is and the retry
        // simply takes its next number. With "a:41" as the largest, the counter is moved on 41, so
        // that the retry does not walk through the used ids one by one.
        if (*largest) {
            if (auto moved = epoch_fast_forward(epoch, **largest); !moved)
                return std::unexpected(io_failure(std::move(moved.error())));
        }
        number = epoch_next(epoch);
        if (!number) return std::unexpected(io_failure(std::move(number.error())));
        // Only the id is renewed; the creation time of the first try is kept. The failed try
        // committed nothing, so the coalescing update runs again in full.
        row.notif_id = fmt::format("{}:{}", node_id, *number);
        inserted = insert_coalescing(db, row);
    }
    // Reached with any other database error at once, or with whatever the second try returned. A
    // second clash is not retried.
    if (!inserted) return std::unexpected(sqlite_failure(std::move(inserted.error())));
    return row;
}

}  // namespace

namespace notif_detail {

// Reads by position, so the order of the names in columns must match these indexes. A bind
// position in insert_row is one higher than the index here: the scope is column 9 and parameter
// 10.
NotifRow row_from(const Statement& st) {
    NotifRow row;
    row.notif_id = st.column_text(0);
    row.subnet = st.column_text(1);
    row.kind = st.column_text(2);
    row.from_id = st.column_text(3);
    row.body = st.column_text(4);
    row.created_ms = from_column(st.column_int64(5));
    row.dismissed = st.column_int64(6) != 0;
    // Parsing also sorts the set and drops duplicates, which the binary search in notif_mark_seen
    // depends on.
    row.seen = notif_seen_parse(st.column_text(7));
    row.last_surfaced_ms = from_column(st.column_int64(8));
    row.scope = notif_scope_from_word(st.column_text(9));
    // The last three optional fields are tested for NULL first, so that "no key" stays distinct
    // from an empty text and "no expiry" from time 0.
    if (!st.column_is_null(10)) row.coalesce_key = st.column_text(10);
    if (!st.column_is_null(11)) row.expires_ms = from_column(st.column_int64(11));
    if (!st.column_is_null(12)) row.to_id = st.column_text(12);
    return row;
}

std::expected<void, SqliteError> insert_row(Database& db, const NotifRow& row) {
    auto st = db.prepare(insert_sql);
    if (!st) return std::unexpected(st.error());
    // Converted only when present: a row without an expiry must reach the table without a number,
    // or expire_sql would pick it up.
    std::optional<std::int64_t> expires;
    if (row.expires_ms) expires = to_column(*row.expires_ms);
    return st->bind(1, row.notif_id)
        .bind(2, row.subnet)
        .bind(3, row.kind)
        .bind(4, row.from_id)
        .bind(5, row.body)
        .bind(6, to_column(row.created_ms))
        .bind(7, std::int64_t{row.dismissed ? 1 : 0})
        .bind(8, notif_seen_text(row.seen))
        .bind(9, to_column(row.last_surfaced_ms))
        .bind(10, notif_scope_word(row.scope))
        .bind(11, row.coalesce_key)
        .bind(12, expires)
        .bind(13, row.to_id)
        .run();
}

// Separates three answers: an error, an empty optional when no such id exists, and the row. It has
// no dismissed condition, so dismissed rows are found too.
std::expected<std::optional<NotifRow>, SqliteError> get_row(Database& db, std::string_view notif_id) {
    static const std::string sql = fmt::format("SELECT {} FROM notifs WHERE notif_id = ?1", columns);
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    auto more = st->bind(1, notif_id).step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<NotifRow>{};
    return std::optional<NotifRow>{row_from(*st)};
}

}  // namespace notif_detail

// The steps build on each other: directory, connection, tuning, table, later columns, index. The
// first failure ends the open, and calling again is fine, since each schema step skips what
// already exists.
NotifResult<Database> notifs_open(const Path& path) {
    // A bare file name has no parent, and there is then no directory to make.
    if (path.has_parent_path()) {
        if (auto made = create_private_dirs(path.parent_path()); !made)
            return std::unexpected(io_failure(std::move(made.error())));
    }
    // SQLite would create the file with the umask's mode; made here first it is
    // private, and SQLite gives its journal files the same mode.
    // A FIFO, a link or a second name there is refused by the open below,
    // with a line naming the file.
    auto db = Database::open(path);
    if (!db) return std::unexpected(sqlite_failure(std::move(db.error())));
    if (auto r = tune_connection(*db); !r) return std::unexpected(sqlite_failure(std::move(r.error())));
    if (auto r = db->exec(create_sql); !r) return std::unexpected(sqlite_failure(std::move(r.error())));
    // Only a column that is really missing is added, and a busy file is waited
    // for: a connection that went on without a column would fail every insert.
    if (auto r = add_missing_columns(*db, "notifs", notif_upgrade_columns); !r)
        return std::unexpected(sqlite_failure(std::move(r.error())));
    if (auto r = db->exec(create_active_index_sql); !r)
        return std::unexpected(sqlite_failure(std::move(r.error())));
    return std::move(*db);
}

NotifResult<Database> notifs_open_default() {
    auto path = notifs_db_path();
    if (!path) return std::unexpected(io_failure(std::move(path.error())));
    return notifs_open(*path);
}

// For a notification without an addressee: to_id stays unset. The error may come from the key
// rule, the counter's file or the database.
NotifResult<NotifRow> notif_insert(Database& db, std::string_view node_id, EpochCounter& epoch,
                                   std::string_view subnet, std::string_view kind, std::string_view from_id,
                                   std::string_view body, NotifScope scope,
                                   const std::optional<std::string>& coalesce_key,
                                   std::optional<std::uint64_t> expires_ms) {
    NotifRow row;
    row.subnet = subnet;
    row.kind = kind;
    row.from_id = from_id;
    row.body = body;
    row.scope = scope;
    row.coalesce_key = coalesce_key;
    row.expires_ms = expires_ms;
    return insert_new(db, node_id, epoch, std::move(row));
}

NotifResult<NotifRow> notif_insert_to(Database& db, std::string_view node_id, EpochCounter& epoch,
                                      std::string_view subnet, std::string_view kind,
                                      std::string_view from_id, std::string_view to_id, std::string_view body,
                                      NotifScope scope, const std::optional<std::string>& coalesce_key,
                                      std::optional<std::uint64_t> expires_ms) {
    NotifRow row;
    row.subnet = subnet;
    row.kind = kind;
    row.from_id = from_id;
    // Set even when to_id is an empty view, so the row then holds an empty addressee and not none.
    row.to_id = std::string(to_id);
    row.body = body;
    row.scope = scope;
    row.coalesce_key = coalesce_key;
    row.expires_ms = expires_ms;
    return insert_new(db, node_id, epoch, std::move(row));
}

// Flags the rows that are due and returns how many there were; a second call with the same time
// finds none of them again.
NotifResult<std::uint64_t> notifs_expire(Database& db, std::string_view subnet, std::uint64_t now_ms) {
    return lift_sqlite(
        run_counting(db, expire_sql, [&](Statement& st) { st.bind(1, subnet).bind(2, to_column(now_ms)); }));
}

// Looks at the dismissed flag only. A row past its expiry is still listed until notifs_expire has
// run for the subnet, so expire first when that matters.
NotifResult<std::vector<NotifRow>> notifs_select_active(Database& db, std::string_view subnet) {
    return lift_sqlite(notifs_select_where(db, select_active_sql(), subnet));
}

NotifResult<std::vector<NotifRow>> notifs_select_all(Database& db, std::string_view subnet) {
    return lift_sqlite(notifs_select_where(db, select_all_sql(), subnet));
}

NotifResult<std::optional<NotifRow>> notif_get(Database& db, std::string_view notif_id) {
    return lift_sqlite(notif_detail::get_row(db, notif_id));
}

// False covers both an unknown id and a row that was already dismissed.
NotifResult<bool> notif_dismiss(Database& db, std::string_view notif_id) {
    auto n = run_counting(db, dismiss_sql, [&](Statement& st) { st.bind(1, notif_id); });
    if (!n) return std::unexpected(sqlite_failure(std::move(n.error())));
    return *n > 0;
}

NotifResult<std::uint64_t> notifs_dismiss_coalesced(Database& db, std::string_view subnet,
                                                    std::string_view coalesce_key) {
    return lift_sqlite(run_counting(db, dismiss_coalesced_sql,
                                    [&](Statement& st) { st.bind(1, subnet).bind(2, coalesce_key); }));
}

NotifResult<std::uint64_t> notifs_dismiss_update_notices(Database& db) {
    return lift_sqlite(run_counting(db, dismiss_update_notices_sql, [](Statement&) {}));
}

// False means either that the id is unknown or that the stored time is already as late as now_ms.
NotifResult<bool> notif_mark_surfaced(Database& db, std::string_view notif_id, std::uint64_t now_ms) {
    auto n = run_counting(db, mark_surfaced_sql,
                          [&](Statement& st) { st.bind(1, notif_id).bind(2, to_column(now_ms)); });
    if (!n) return std::unexpected(sqlite_failure(std::move(n.error())));
    return *n > 0;
}

// Adds one endpoint to a row's seen set and tells whether it was new. The set is one JSON text in
// the row, so reading and rewriting happen under one write lock; without it, two processes marking
// different endpoints could each write a set lacking the other's.
NotifResult<bool> notif_mark_seen(Database& db, std::string_view notif_id, std::string_view endpoint_id) {
    auto step = [&]() -> std::expected<bool, SqliteError> {
        auto tx = ImmediateTransaction::begin(db);
        if (!tx) return std::unexpected(tx.error());
        auto row = notif_detail::get_row(db, notif_id);
        if (!row) return std::unexpected(row.error());
        if (!*row) return false;
        auto& seen = (*row)->seen;
        // Finds the place that keeps the set sorted. With {"a", "c"} stored, "b" lands before "c",
        // while "a" is found at its place and nothing is written.
        auto at = std::lower_bound(seen.begin(), seen.end(), endpoint_id);
        if (at != seen.end() && *at == endpoint_id) return false;
        seen.insert(at, std::string(endpoint_id));
        auto st = db.prepare(set_seen_sql);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, notif_id).bind(2, notif_seen_text(seen)).run(); !r)
            return std::unexpected(r.error());
        // True is returned only once the commit has succeeded, so a failed commit is never
        // reported as seen.
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
        return true;
    };
    return lift_sqlite(step());
}

}  // namespace vyn::store
