/*
 * Carries out side jobs on the spool's SQLite database: remembering operation ids and shown
 * messages, enqueuing once per operation id, changing or deleting undelivered rows, and looking
 * rows up. Functions given a directory open a connection for that one call, while those given a
 * Database work on the caller's. The audit, the short id statistics and the short id lookups go
 * through open_existing and answer empty when there is no database file. Errors travel back as
 * values, and an early return inside a transaction leaves it uncommitted.
 */
#include "vyn/store/spool_maintenance.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <optional>

#include "spool_internal.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

// A repeated op_id makes this succeed without changing a row, so both users read changes() to tell
// a first sighting from a repeat. That rests on op_id being unique in the table.
constexpr std::string_view wan_insert_sql = "INSERT OR IGNORE INTO wan_seen (op_id, at_ms) VALUES (?1, ?2)";

// Runs one data-changing statement on a connection of its own and returns how many rows it
// changed. `bind` must set every parameter the SQL names, since the statement runs right after it.
SpoolValue<std::uint64_t> run_counting(const std::filesystem::path& dir, std::string_view sql,
                                       const std::function<void(Statement&)>& bind) {
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    auto st = db->prepare(sql);
    if (!st) return std::unexpected(st.error());
    bind(*st);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return static_cast<std::uint64_t>(db->changes());
}

// The lookups create nothing: a missing file means no message.
SpoolValue<std::optional<Database>> open_existing(const std::filesystem::path& dir) {
    auto kind = sys::entry_kind(dir / spool_db_name, true);
    // Only a definite Missing answers "no database". If the kind cannot be read, the open below
    // goes ahead and its result decides.
    if (kind && *kind == sys::EntryKind::Missing) return std::optional<Database>{};
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    return std::optional<Database>{std::move(*db)};
}

}  // namespace

SpoolValue<bool> wan_seen_contains(const std::filesystem::path& dir, std::string_view op_id) {
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    return wan_seen_contains(*db, op_id);
}

// The answer holds only for the moment of the query. To record an id and learn whether it was new
// in one statement, use the result of wan_seen_mark.
SpoolValue<bool> wan_seen_contains(Database& db, std::string_view op_id) {
    auto st = db.prepare("SELECT COUNT(*) FROM wan_seen WHERE op_id = ?1");
    if (!st) return std::unexpected(st.error());
    auto row = st->bind(1, op_id).step();
    if (!row) return std::unexpected(row.error());
    // COUNT(*) yields a row even when nothing matches, so the count is read without checking for
    // an end of rows.
    return st->column_int64(0) > 0;
}

SpoolValue<bool> wan_seen_mark(const std::filesystem::path& dir, std::string_view op_id) {
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    return wan_seen_mark(*db, op_id);
}

// True means this call added the id, false that it was already there; the first time stamp then
// stays.
SpoolValue<bool> wan_seen_mark(Database& db, std::string_view op_id) {
    auto now = spool_epoch_ms(std::chrono::system_clock::now());
    if (!now) return std::unexpected(now.error());
    // The record only keeps a repeat of a delivered message from landing
    // twice, and the sender waits for its answer behind it: its commit goes
    // into the log without a flush of its own (the spool's next flushed commit
    // carries it). A crash may lose it, and a repeat then land twice; no
    // message is ever lost by it. The connection's own setting is put back,
    // so a message spooled on it later is flushed as always.
    std::optional<std::int64_t> sync;
    if (auto st = db.prepare("PRAGMA synchronous"); st)
        if (auto row = st->step(); row && *row) sync = st->column_int64(0);
    // SQLite numbers the levels 0 OFF, 1 NORMAL, 2 FULL, 3 EXTRA. Only 2 and 3 are lowered;
    // setting NORMAL over 0 would raise it. If the level cannot be read or changed, the insert
    // still runs under the present one.
    const bool relaxed = sync && *sync > 1 && db.exec("PRAGMA synchronous=NORMAL").has_value();
    auto st = db.prepare(wan_insert_sql);
    // A failure is held in `ran` instead of returned at once, so the setting is put back on this
    // path too.
    std::expected<void, SqliteError> ran = st ? st->bind(1, op_id).bind(2, *now).run()
                                              : std::expected<void, SqliteError>(std::unexpected(st.error()));
    // After a failed insert changes() would still tell of an earlier statement, hence the test of
    // `ran` first.
    const bool recorded = ran && db.changes() > 0;
    if (relaxed) (void)db.exec(fmt::format("PRAGMA synchronous={}", *sync));
    if (!ran) return std::unexpected(ran.error());
    return recorded;
}

// Matches the pair: the same msg_id from another sender does not count as shown.
SpoolValue<bool> spool_shown_contains(Database& db, std::string_view from_id, std::string_view msg_id) {
    auto st = db.prepare("SELECT COUNT(*) FROM shown WHERE from_id = ?1 AND msg_id = ?2");
    if (!st) return std::unexpected(st.error());
    auto row = st->bind(1, from_id).bind(2, msg_id).step();
    if (!row) return std::unexpected(row.error());
    return st->column_int64(0) > 0;
}

// Records the pair and trims the table in one transaction, so a failure in either trim also undoes
// the insert. A pair already present keeps its old rowid, and so its old place in the trimming
// order.
SpoolResult spool_shown_record(Database& db, std::string_view from_id, std::string_view msg_id,
                               std::size_t keep, std::size_t keep_all) {
    auto now = spool_epoch_ms(std::chrono::system_clock::now());
    if (!now) return std::unexpected(now.error());
    auto tx = ImmediateTransaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    {
        auto st = db.prepare("INSERT OR IGNORE INTO shown (from_id, msg_id, at_ms) VALUES (?1, ?2, ?3)");
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, from_id).bind(2, msg_id).bind(3, *now).run(); !r) return r;
    }
    {
        // The sender's own rows, on the key's prefix: all but its newest `keep` go.
        auto st = db.prepare(
            "DELETE FROM shown WHERE from_id = ?1 AND rowid <= (SELECT rowid FROM shown WHERE from_id = ?1 "
            "ORDER BY rowid DESC LIMIT 1 OFFSET ?2)");
        if (!st) return std::unexpected(st.error());
        // With keep = 2 and the sender's rowids 3, 5, 8, 9, the offset lands on 5, so 3 and 5 go
        // while 8 and 9 stay. With no more than `keep` rows the subquery is NULL and nothing is
        // deleted.
        if (auto r = st->bind(1, from_id).bind(2, static_cast<std::int64_t>(keep)).run(); !r) return r;
    }
    {
        // And of all senders' rows, all but the newest `keep_all`: a range on the rowid.
        auto st = db.prepare("DELETE FROM shown WHERE rowid <= (SELECT MAX(rowid) FROM shown) - ?1");
        if (!st) return std::unexpected(st.error());
        // With a highest rowid of 1000 and keep_all = 300, rowids up to 700 go. Gaps in the
        // numbering count too, so keep_all is an upper bound on the rows left.
        if (auto r = st->bind(1, static_cast<std::int64_t>(keep_all)).run(); !r) return r;
    }
    return tx->commit();
}

SpoolValue<bool> spool_enqueue_wan_once(const std::filesystem::path& dir, std::string_view from_id,
                                        std::string_view body, std::string_view op_id, WanOnceStep at_step) {
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    return spool_enqueue_wan_once(*db, dir, from_id, body, op_id, at_step);
}

// Records op_id and inserts the message in one transaction. True means the message was spooled
// now; false means the id was already known and nothing was added, which is a success as well.
SpoolValue<bool> spool_enqueue_wan_once(Database& opened, const std::filesystem::path& dir,
                                        std::string_view from_id, std::string_view body, std::string_view op_id,
                                        WanOnceStep at_step) {
    // The hook may be empty. "recorded" and "inserted" are reported while the transaction is still
    // open, "committed" after it; a repeat skips only "inserted".
    auto step = [at_step](std::string_view name) {
        if (at_step) at_step(name);
    };
    auto now = spool_epoch_ms(std::chrono::system_clock::now());
    if (!now) return std::unexpected(now.error());
    Database* db = &opened;
    bool spooled = false;
    {
        // Dropped without commit on any failure: rolled back, so neither the id
        // nor the message stays and the sender may send again.
        auto tx = ImmediateTransaction::begin(*db);
        if (!tx) return std::unexpected(tx.error());
        {
            auto st = db->prepare(wan_insert_sql);
            if (!st) return std::unexpected(st.error());
            if (auto r = st->bind(1, op_id).bind(2, *now).run(); !r) return std::unexpected(r.error());
        }
        // Read before spool_insert, whose own statements would replace the count.
        const bool fresh = db->changes() > 0;
        step("recorded");
        if (fresh) {
            // The message takes its time in whole seconds, while wan_seen keeps milliseconds:
            // 1700000000123 becomes 1700000000 here.
            SpoolNewMessage message{std::string(from_id),
                                    std::string(body),
                                    std::string(window_default),
                                    std::string(channel_any),
                                    static_cast<std::uint64_t>(*now / 1000),
                                    false};
            if (auto r = spool_insert(*db, message); !r) return std::unexpected(r.error());
            spooled = true;
            step("inserted");
        }
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    }
    step("committed");
    // Touched only after the commit, when other connections can see the row, and not at all for a
    // repeat.
    if (spooled) spool_touch_marker(dir);
    return spooled;
}

// Changes a message only while it is undelivered. False covers both an unknown id and a delivered
// message; writing the same body again still counts as a change and gives true.
SpoolValue<bool> spool_rewrite_body(const std::filesystem::path& dir, std::int64_t id,
                                    std::string_view body) {
    auto changed = run_counting(dir, "UPDATE messages SET body = ?2 WHERE id = ?1 AND delivered = 0",
                                [&](Statement& st) { st.bind(1, id).bind(2, body); });
    if (!changed) return std::unexpected(changed.error());
    return *changed == 1;
}

// Deferred messages stay even when ephemeral, as do delivered ones. The SQL has no parameters, so
// the binder is empty.
SpoolValue<std::uint64_t> spool_drop_ephemeral(const std::filesystem::path& dir) {
    return run_counting(dir, "DELETE FROM messages WHERE delivered = 0 AND deferred = 0 AND ephemeral = 1",
                        [](Statement&) {});
}

// Returns the number of rows deleted; the sender's delivered rows stay. The statement leaves
// wan_seen alone, so an op_id recorded there still counts as a repeat afterwards.
SpoolValue<std::uint64_t> spool_purge_sender(const std::filesystem::path& dir, std::string_view from_id) {
    return run_counting(dir, "DELETE FROM messages WHERE delivered = 0 AND from_id = ?1",
                        [&](Statement& st) { st.bind(1, from_id); });
}

SpoolValue<std::uint64_t> spool_delete_undelivered_from(const std::filesystem::path& dir,
                                                        std::string_view from_id) {
    return spool_purge_sender(dir, from_id);
}

SpoolValue<std::vector<SpoolAuditRow>> spool_audit(const std::filesystem::path& dir) {
    // A read: an endpoint without a spool has no rows, and gets no database.
    auto db = open_existing(dir);
    if (!db) return std::unexpected(db.error());
    if (!*db) return std::vector<SpoolAuditRow>{};
    auto st = (*db)->prepare(
        "SELECT id, from_id, delivered, taken_leg, taken_sid, taken_pid, taken_at_ms FROM messages ORDER BY "
        "id ASC");
    if (!st) return std::unexpected(st.error());
    std::vector<SpoolAuditRow> out;
    for (;;) {
        auto row = st->step();
        // A failed step ends the audit with an error instead of a shortened list; a step without a
        // row is the normal end.
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        SpoolAuditRow a;
        a.id = st->column_int64(0);
        a.from = st->column_text(1);
        a.delivered = st->column_int64(2) != 0;
        // The taken_* columns may be NULL. Such a field is left unset, which keeps "no value"
        // apart from an empty text or a zero.
        if (!st->column_is_null(3)) a.taken_leg = st->column_text(3);
        if (!st->column_is_null(4)) a.taken_sid = st->column_text(4);
        if (!st->column_is_null(5)) a.taken_pid = static_cast<std::uint32_t>(st->column_int64(5));
        if (!st->column_is_null(6)) a.taken_at_ms = static_cast<std::uint64_t>(st->column_int64(6));
        out.push_back(std::move(a));
    }
    return out;
}

// The first number counts all messages, the second those with a short id, as COUNT(column) skips
// NULLs: ten rows, four without one, give {10, 6}.
SpoolValue<std::pair<std::uint64_t, std::uint64_t>> spool_short_id_stats(const std::filesystem::path& dir) {
    using Stats = std::pair<std::uint64_t, std::uint64_t>;
    auto db = open_existing(dir);
    if (!db) return std::unexpected(db.error());
    if (!*db) return Stats{0, 0};
    auto st = (*db)->prepare("SELECT COUNT(*), COUNT(short_id) FROM messages");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    return Stats{static_cast<std::uint64_t>(st->column_int64(0)),
                 static_cast<std::uint64_t>(st->column_int64(1))};
}

namespace {

// Shared by both public lookups; delivered messages are found too. Just the first row is read:
// with a sender that is the lowest id, without one the query sets no order among several matches.
SpoolValue<std::optional<SpoolShortIdRow>> find_short_id(const std::filesystem::path& dir,
                                                         std::string_view short_id,
                                                         std::optional<std::string_view> from_id) {
    auto db = open_existing(dir);
    if (!db) return std::unexpected(db.error());
    if (!*db) return std::optional<SpoolShortIdRow>{};
    auto st = (*db)->prepare(from_id ? "SELECT short_id, from_id, body, created_at, reply_to, delivered FROM "
                                       "messages WHERE short_id = ?1 "
                                       "AND from_id = ?2 ORDER BY id ASC"
                                     : "SELECT short_id, from_id, body, created_at, reply_to, delivered FROM "
                                       "messages WHERE short_id = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, short_id);
    // Only the SQL chosen for a sender has a second parameter.
    if (from_id) st->bind(2, *from_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // No match is an empty optional, not an error, the same answer as for a missing database.
    if (!*row) return std::optional<SpoolShortIdRow>{};
    SpoolShortIdRow r;
    r.short_id = st->column_text(0);
    r.from_id = st->column_text(1);
    r.body = st->column_text(2);
    r.created_at = st->column_int64(3);
    if (!st->column_is_null(4)) r.reply_to = st->column_text(4);
    r.delivered = st->column_int64(5) != 0;
    return std::optional<SpoolShortIdRow>{std::move(r)};
}

}  // namespace

SpoolValue<std::optional<SpoolShortIdRow>> spool_find_by_short_id(const std::filesystem::path& dir,
                                                                  std::string_view short_id) {
    return find_short_id(dir, short_id, std::nullopt);
}

// Narrows the lookup to one sender, for when several senders' messages share a short id.
SpoolValue<std::optional<SpoolShortIdRow>> spool_find_by_short_id_from(const std::filesystem::path& dir,
                                                                       std::string_view short_id,
                                                                       std::string_view from_id) {
    return find_short_id(dir, short_id, from_id);
}

}  // namespace vyn::store
