#include "vyn/store/spool.hpp"

#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <limits>
#include <mutex>
#include <set>
#include <span>

#include <fmt/format.h>

#include "spool_internal.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/store/sqlite_tuning.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::store {

namespace {

constexpr std::string_view create_messages_sql =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0)";

// In the order older files gained them; a file made now ends with these after
// the seven created columns.
constexpr std::array<ColumnSpec, 14> upgrade_columns = {{
    {"delivered", "INTEGER NOT NULL DEFAULT 0"},
    {"deferred", "INTEGER NOT NULL DEFAULT 0"},
    {"window", "TEXT NOT NULL DEFAULT 'default'"},
    {"channel", "TEXT NOT NULL DEFAULT 'any'"},
    {"ephemeral", "INTEGER NOT NULL DEFAULT 0"},
    {"short_id", "TEXT"},
    {"reply_to", "TEXT"},
    {"taken_leg", "TEXT"},
    {"taken_sid", "TEXT"},
    {"taken_pid", "INTEGER"},
    {"taken_at_ms", "INTEGER"},
    // The taker's process start stamp, and whether its claim is still a hold
    // (taken, not yet written out). Older readers see a held row as delivered,
    // so they never take it too.
    {"taken_stamp", "INTEGER"},
    {"held", "INTEGER NOT NULL DEFAULT 0"},
    // Why a message typed in part was stopped and kept, never typed again
    // (a parked row counts as delivered, so no claim takes it).
    {"parked", "TEXT"},
}};

// The holders' look-up runs on every claim; held rows are few.
constexpr std::string_view create_held_index_sql =
    "CREATE INDEX IF NOT EXISTS messages_held ON messages (taken_pid, taken_stamp) WHERE held = 1";

// Delivered rows stay (a message is found again by its short id), so the
// table only grows: the "anything waiting?" probe, the claims and the expiry
// purge read these two instead, which hold only the rows they are about.
constexpr std::string_view create_waiting_index_sql =
    "CREATE INDEX IF NOT EXISTS messages_waiting ON messages (id) WHERE delivered = 0";
// Parked rows are few and kept: a listing counts them without reading the rest.
constexpr std::string_view create_parked_index_sql =
    "CREATE INDEX IF NOT EXISTS messages_parked ON messages (id) WHERE parked IS NOT NULL";
constexpr std::string_view create_expiring_index_sql =
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (created_at + ttl_seconds) WHERE ttl_seconds > "
    "0";

constexpr std::string_view create_wan_seen_sql =
    "CREATE TABLE IF NOT EXISTS wan_seen (op_id TEXT PRIMARY KEY, at_ms INTEGER NOT NULL)";

// The message ids a reader has written out, per sender, kept across its
// restarts (see spool_shown_record).
constexpr std::string_view create_shown_sql =
    "CREATE TABLE IF NOT EXISTS shown (from_id TEXT NOT NULL, msg_id TEXT NOT NULL, at_ms INTEGER NOT NULL, "
    "PRIMARY KEY (from_id, msg_id))";
// A sender's rows in the order they came (an index holds the rowid after its
// key), for the bound that keeps each sender's newest.
constexpr std::string_view create_shown_sender_sql = "CREATE INDEX IF NOT EXISTS shown_sender ON shown (from_id)";

constexpr std::string_view insert_sql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, \"window\", channel, ephemeral, "
    "short_id, reply_to) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

constexpr std::string_view undeferred_select =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";

SqliteError io_failure(const std::filesystem::path& dir, std::error_code ec, std::string_view what) {
    return SqliteError{SQLITE_CANTOPEN, SQLITE_CANTOPEN,
                       fmt::format("{} {}: {}", what, dir.string(), ec.message())};
}

// The name of an I/O error's kind, as the marker diagnostic shows it.
std::string_view io_kind_name(std::error_code ec) {
    if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return "Other";
    switch (ec.value()) {
        case ENOENT:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case EEXIST:
            return "AlreadyExists";
        case EROFS:
            return "ReadOnlyFilesystem";
        case ENOSPC:
            return "StorageFull";
        case EISDIR:
            return "IsADirectory";
        case ENOTDIR:
            return "NotADirectory";
        case EINTR:
            return "Interrupted";
        case EBUSY:
            return "ResourceBusy";
        case EINVAL:
            return "InvalidInput";
        default:
            return "Other";
    }
}

std::int64_t now_ms_or_zero() {
    auto ms = spool_epoch_ms(std::chrono::system_clock::now());
    return ms ? *ms : 0;
}

// True when the connection writes a log; only then may its commit leave the
// flush to us.
bool writes_a_log(Database& db) {
    auto st = db.prepare("PRAGMA journal_mode");
    if (!st) return false;
    auto row = st->step();
    return row && *row && st->column_text(0) == "wal";
}

// The log holding the commit just made, flushed to the device. It runs after
// the commit has let go of the write lock, so the senders of one spool flush
// side by side (the device merges their flushes) instead of one after the
// other under the lock; the message is acknowledged only once this returns.
// A log that a checkpoint emptied, or removed at its last close, left our rows
// in the database file, which that checkpoint flushed.
SpoolResult flush_commit(const std::filesystem::path& dir) {
    const auto path = dir / (std::string(spool_db_name) + "-wal");
    auto fd = sys::open_read(path);
    if (!fd) {
        if (fd.error() == std::errc::no_such_file_or_directory) return {};
        return std::unexpected(io_failure(path, fd.error(), "cannot open to flush"));
    }
    if (auto synced = sys::sync(*fd); !synced) return std::unexpected(io_failure(path, synced.error(), "cannot flush"));
    return {};
}

SpoolResult enqueue(const std::filesystem::path& dir, SpoolNewMessage message) {
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    auto now = spool_epoch_secs(std::chrono::system_clock::now());
    if (!now) return std::unexpected(now.error());
    message.created_at = static_cast<std::uint64_t>(*now);
    // With a log, the commit writes its frames under the lock and the flush
    // follows outside it; without one, the commit flushes as it always does.
    const bool flush_after = writes_a_log(*db) && db->exec("PRAGMA synchronous=NORMAL").has_value();
    if (auto r = spool_insert(*db, message); !r) return r;
    if (flush_after)
        if (auto r = flush_commit(dir); !r) return r;
    spool_touch_marker(dir);
    return {};
}

// Runs one UPDATE per id inside one immediate transaction.
SpoolResult update_each(Database& db, std::span<const std::int64_t> ids, std::string_view sql) {
    if (ids.empty()) return {};
    auto tx = ImmediateTransaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    for (auto id : ids) {
        auto st = db.prepare(sql);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, id).run(); !r) return r;
    }
    return tx->commit();
}

SpoolResult update_each(const std::filesystem::path& dir, std::span<const std::int64_t> ids,
                        std::string_view sql) {
    if (ids.empty()) return {};
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    return update_each(*db, ids, sql);
}

constexpr std::string_view unclaim_sql =
    "UPDATE messages SET delivered = 0, held = 0, taken_leg = NULL, taken_sid = NULL, taken_pid = NULL, "
    "taken_at_ms = NULL, taken_stamp = NULL WHERE id = ?1";
constexpr std::string_view give_back_sql =
    "UPDATE messages SET delivered = 0, held = 0, taken_leg = NULL, taken_sid = NULL, taken_pid = NULL, "
    "taken_at_ms = NULL, taken_stamp = NULL WHERE id = ?1 AND held = 1";
constexpr std::string_view settle_sql = "UPDATE messages SET held = 0 WHERE id = ?1 AND held = 1";
constexpr std::string_view drop_held_sql = "DELETE FROM messages WHERE id = ?1 AND held = 1";

std::optional<std::int64_t> stamp_column(std::optional<std::uint64_t> stamp) {
    if (!stamp) return std::nullopt;
    return static_cast<std::int64_t>(*stamp);
}

// A holder whose process is gone: its rows are nobody's. One that cannot be
// told (the process table unreadable) keeps its rows.
struct GoneHolder {
    std::optional<std::int64_t> pid;
    std::optional<std::int64_t> stamp;
};

SpoolValue<std::vector<GoneHolder>> gone_holders(Database& db) {
    auto st = db.prepare("SELECT DISTINCT taken_pid, taken_stamp FROM messages WHERE held = 1");
    if (!st) return std::unexpected(st.error());
    std::vector<GoneHolder> gone;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        GoneHolder h;
        if (!st->column_is_null(0)) h.pid = st->column_int64(0);
        if (!st->column_is_null(1)) h.stamp = st->column_int64(1);
        bool is_gone = true;  // a hold that names no process can never be settled
        if (h.pid && *h.pid > 0 && *h.pid <= std::numeric_limits<std::int32_t>::max()) {
            std::optional<std::uint64_t> stamp;
            if (h.stamp) stamp = static_cast<std::uint64_t>(*h.stamp);
            is_gone =
                sys::process_liveness(static_cast<sys::Pid>(*h.pid), stamp) == sys::ProcessLiveness::Gone;
        }
        if (is_gone) gone.push_back(h);
    }
    return gone;
}

// Under the caller's write lock: the rows of gone holders wait again.
SpoolResult return_gone_holds(Database& db, const std::vector<GoneHolder>& gone) {
    for (const auto& h : gone) {
        auto st = db.prepare(
            "UPDATE messages SET delivered = 0, held = 0, taken_leg = NULL, taken_sid = NULL, taken_pid = "
            "NULL, "
            "taken_at_ms = NULL, taken_stamp = NULL WHERE held = 1 AND taken_pid IS ?1 AND taken_stamp IS "
            "?2");
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, h.pid).bind(2, h.stamp).run(); !r) return r;
    }
    return {};
}

SpoolValue<std::uint64_t> count_with(Database& db, std::string_view sql) {
    auto now = spool_epoch_secs(std::chrono::system_clock::now());
    if (!now) return std::unexpected(now.error());
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, *now);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    return static_cast<std::uint64_t>(st->column_int64(0));
}

// A held row is not written out yet, so it still counts.
// Two disjoint counts (a held row is marked delivered), each over its own
// partial index: one OR would read every row the spool ever had.
constexpr std::string_view count_pending_sql =
    "SELECT (SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + "
    "ttl_seconds >= ?1)) + (SELECT COUNT(*) FROM messages WHERE held = 1 AND delivered != 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1))";
constexpr std::string_view count_undeferred_sql =
    "SELECT (SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR "
    "created_at + ttl_seconds >= ?1)) + (SELECT COUNT(*) FROM messages WHERE held = 1 AND delivered != 0 "
    "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1))";

constexpr std::string_view next_select =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";

SpoolValue<std::vector<SpooledMessage>> purge_claim(Database& db, std::string_view sql,
                                                    const std::optional<SpoolTaker>& taker) {
    if (auto r = spool_purge_expired(db); !r) return std::unexpected(r.error());
    return spool_claim_rows(db, sql, taker);
}

SpoolValue<std::vector<SpooledMessage>> open_purge_claim(const std::filesystem::path& dir,
                                                         std::string_view sql,
                                                         const std::optional<SpoolTaker>& taker) {
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    return purge_claim(*db, sql, taker);
}

constexpr std::string_view take_sql =
    "UPDATE messages SET delivered = 1, taken_leg = ?2, taken_sid = ?3, taken_pid = ?4, taken_at_ms = ?5, "
    "taken_stamp = ?6, held = ?7 WHERE id = ?1";

// Parameters 2 to 7 of take_sql.
Statement& bind_taker(Statement& st, const SpoolTaker& taker) {
    std::optional<std::int64_t> pid;
    if (taker.pid) pid = *taker.pid;
    return st.bind(2, spool_taker_leg_word(taker.leg))
        .bind(3, taker.sid)
        .bind(4, pid)
        .bind(5, static_cast<std::int64_t>(taker.at_ms))
        .bind(6, stamp_column(taker.stamp))
        .bind(7, std::int64_t{taker.hold ? 1 : 0});
}

std::vector<FromBody> pairs_of(std::vector<SpooledMessage>&& rows) {
    std::vector<FromBody> out;
    out.reserve(rows.size());
    for (auto& r : rows)
        out.emplace_back(std::move(r.from_id), std::move(r.body));
    return out;
}

}  // namespace

SqliteError spool_clock_error() {
    return SqliteError{SQLITE_ERROR, SQLITE_ERROR, "system clock before UNIX epoch"};
}

SpoolValue<std::int64_t> spool_epoch_secs(std::chrono::system_clock::time_point now) {
    auto since = now.time_since_epoch();
    if (since.count() < 0) return std::unexpected(spool_clock_error());
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

SpoolValue<std::int64_t> spool_epoch_ms(std::chrono::system_clock::time_point now) {
    auto since = now.time_since_epoch();
    if (since.count() < 0) return std::unexpected(spool_clock_error());
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::filesystem::path spool_removed_mark(const std::filesystem::path& dir) {
    auto clean = dir.lexically_normal();
    if (!clean.has_filename()) clean = clean.parent_path();
    return clean.parent_path() / (clean.filename().string() + ".removed");
}

namespace {

// The tables and indexes spool_open makes, and every column it may add.
constexpr std::string_view schema_objects_sql =
    "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE name IN ('messages', 'messages_held', "
    "'messages_waiting', 'messages_expiring', 'messages_parked', 'wan_seen', 'shown', 'shown_sender')), "
    "(SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name IN ({}))";

bool schema_complete(Database& db) {
    static const std::string sql = [] {
        std::string names;
        for (const auto& c : upgrade_columns)
            names += fmt::format("{}'{}'", names.empty() ? "" : ", ", c.name);
        return fmt::format(fmt::runtime(schema_objects_sql), names);
    }();
    auto st = db.prepare(sql);
    if (!st) return false;
    auto row = st->step();
    return row && *row && st->column_int64(0) == 8 &&
           st->column_int64(1) == static_cast<std::int64_t>(upgrade_columns.size());
}

}  // namespace

SpoolValue<Database> spool_open(const std::filesystem::path& dir) {
    auto kind = sys::entry_kind(dir, true);
    if (!kind) return std::unexpected(io_failure(dir, kind.error(), "cannot read directory"));
    if (*kind == sys::EntryKind::Missing) {
        auto mark = sys::entry_kind(spool_removed_mark(dir), false);
        if (mark && *mark != sys::EntryKind::Missing)
            return std::unexpected(
                SqliteError{SQLITE_CANTOPEN, SQLITE_CANTOPEN,
                            fmt::format("endpoint directory was removed: {}", dir.string())});
        if (auto made = sys::create_dirs(dir, 0700); !made)
            return std::unexpected(io_failure(dir, made.error(), "cannot create directory"));
    }
    auto db = Database::open(dir / spool_db_name);
    if (!db) return std::unexpected(db.error());
    if (auto r = tune_connection(*db); !r) return std::unexpected(r.error());
    // Nearly every open finds the tables and indexes made: one look at the
    // schema answers that, where each statement below would be parsed and
    // run (a read of the log's index each) to find the same.
    if (schema_complete(*db)) return std::move(*db);
    if (auto r = db->exec(create_messages_sql); !r) return std::unexpected(r.error());
    // Only a column that is really missing is added; a busy file is waited for
    // rather than leaving this connection without a column the insert names.
    if (auto r = add_missing_columns(*db, "messages", upgrade_columns); !r) return std::unexpected(r.error());
    if (auto r = db->exec(create_held_index_sql); !r) return std::unexpected(r.error());
    if (auto r = db->exec(create_waiting_index_sql); !r) return std::unexpected(r.error());
    if (auto r = db->exec(create_expiring_index_sql); !r) return std::unexpected(r.error());
    if (auto r = db->exec(create_parked_index_sql); !r) return std::unexpected(r.error());
    if (auto r = db->exec(create_wan_seen_sql); !r) return std::unexpected(r.error());
    if (auto r = db->exec(create_shown_sql); !r) return std::unexpected(r.error());
    if (auto r = db->exec(create_shown_sender_sql); !r) return std::unexpected(r.error());
    return std::move(*db);
}

SpoolResult spool_insert(Database& db, const SpoolNewMessage& message) {
    std::optional<std::string> short_id;
    std::optional<std::string> reply_to;
    if (auto event = proto::parse_event(message.body)) {
        short_id = proto::event_attr(*event, "msg-id");
        reply_to = proto::event_attr(*event, "reply-to");
    }
    auto st = db.prepare(insert_sql);
    if (!st) return std::unexpected(st.error());
    return st->bind(1, message.from_id)
        .bind(2, message.body)
        .bind(3, static_cast<std::int64_t>(message.created_at))
        .bind(4, std::int64_t{0})
        .bind(5, std::int64_t{message.window == window_active_only ? 1 : 0})
        .bind(6, message.window)
        .bind(7, message.channel)
        .bind(8, std::int64_t{message.ephemeral ? 1 : 0})
        .bind(9, short_id)
        .bind(10, reply_to)
        .run();
}

SpoolResult spool_enqueue(const std::filesystem::path& dir, std::string_view from_id, std::string_view body) {
    return enqueue(dir, SpoolNewMessage{std::string(from_id), std::string(body), std::string(window_default),
                                        std::string(channel_any), 0, false});
}

SpoolResult spool_enqueue_active_only(const std::filesystem::path& dir, std::string_view from_id,
                                      std::string_view body) {
    return enqueue(dir, SpoolNewMessage{std::string(from_id), std::string(body),
                                        std::string(window_active_only), std::string(channel_any), 0, false});
}

SpoolResult spool_enqueue_with(const std::filesystem::path& dir, std::string_view from_id,
                               std::string_view body, std::string_view window, std::string_view channel,
                               bool ephemeral) {
    return enqueue(dir, SpoolNewMessage{std::string(from_id), std::string(body), std::string(window),
                                        std::string(channel), 0, ephemeral});
}

void spool_touch_marker(const std::filesystem::path& dir) {
    auto fd = sys::open_truncate(dir / spool_marker_name, 0600);
    if (fd) return;
    static std::mutex reported_mutex;
    static std::set<std::string> reported;
    bool first = false;
    {
        std::lock_guard lock(reported_mutex);
        first = reported.insert(dir.string()).second;
    }
    if (!first) return;
    proto::emit_line(fmt::format(
        "SPOOL_SENTINEL_CREATE_FAIL:{}: .has-messages create failed ({}: {}) — the drain-hint sentinel is "
        "stale; the "
        "spool row IS committed and delivery is unaffected, but a hint-driven listener may not see it (check "
        "read-only attrib / share-lock)",
        dir.string(), io_kind_name(fd.error()), fd.error().message()));
}

// ---- claims ----

std::string_view spool_taker_leg_word(SpoolTakerLeg leg) {
    switch (leg) {
        case SpoolTakerLeg::RelayBacklog:
            return "relay-backlog";
        case SpoolTakerLeg::HookPoll:
            return "hook-poll";
        case SpoolTakerLeg::IdleInject:
            return "idle-inject";
        case SpoolTakerLeg::NativeInject:
            return "native-inject";
        case SpoolTakerLeg::Psyche:
            return "psyche";
    }
    return "relay-backlog";
}

SpoolTaker spool_taker(SpoolTakerLeg leg, std::optional<std::string> sid, std::optional<std::uint32_t> pid) {
    return SpoolTaker{leg,          std::move(sid), pid, static_cast<std::uint64_t>(now_ms_or_zero()),
                      std::nullopt, false};
}

SpoolTaker spool_taker_self(SpoolTakerLeg leg) {
    return spool_taker(leg, std::nullopt, sys::current_pid());
}

SpoolTaker spool_taker_holding(SpoolTakerLeg leg) {
    auto taker = spool_taker_self(leg);
    taker.stamp = sys::process_start_stamp(sys::current_pid());
    taker.hold = true;
    return taker;
}

SpoolValue<std::vector<SpooledMessage>> spool_claim_rows(Database& db, std::string_view select_sql,
                                                         const std::optional<SpoolTaker>& taker) {
    bool waiting = false;
    {
        // An empty spool costs two reads and no write lock.
        auto probe = db.prepare("SELECT EXISTS(SELECT 1 FROM messages WHERE delivered = 0)");
        if (!probe) return std::unexpected(probe.error());
        auto row = probe->step();
        if (!row) return std::unexpected(row.error());
        waiting = *row && probe->column_int64(0) != 0;
    }
    // Held by processes that are gone (killed while writing out, say): those
    // rows wait again. A gone process never comes back under its stamp, so
    // what is read here without the lock still holds under it.
    auto gone = gone_holders(db);
    if (!gone) return std::unexpected(gone.error());
    if (!waiting && gone->empty()) return std::vector<SpooledMessage>{};
    // The write lock is held before the select, so two claimers never see the
    // same waiting row. Leaving early drops the transaction, which rolls back:
    // no mark of a failed claim survives, whatever happens to the connection.
    auto tx = ImmediateTransaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    // A spool closed by the worker reaper refuses the put-back (its trigger
    // aborts that statement alone): its waiting rows are still served.
    (void)return_gone_holds(db, *gone);
    std::vector<SpooledMessage> rows;
    {
        auto select = db.prepare(select_sql);
        if (!select) return std::unexpected(select.error());
        for (;;) {
            auto row = select->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            if (select->column_is_null(1) || select->column_is_null(2))
                return std::unexpected(
                    SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH, "spool row holds no sender or body"});
            rows.push_back(
                SpooledMessage{select->column_int64(0), select->column_text(1), select->column_text(2)});
        }
    }
    for (const auto& r : rows) {
        SpoolResult marked;
        if (taker) {
            auto st = db.prepare(take_sql);
            if (!st) return std::unexpected(st.error());
            marked = bind_taker(*st, *taker).bind(1, r.id).run();
        } else {
            auto st = db.prepare("UPDATE messages SET delivered = 1 WHERE id = ?1");
            if (!st) return std::unexpected(st.error());
            marked = st->bind(1, r.id).run();
        }
        if (!marked) return std::unexpected(marked.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return rows;
}

SpoolResult spool_purge_expired(Database& db) {
    auto now = spool_epoch_secs(std::chrono::system_clock::now());
    if (!now) return std::unexpected(now.error());
    auto st = db.prepare("DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1");
    if (!st) return std::unexpected(st.error());
    return st->bind(1, *now).run();
}

SpoolValue<std::vector<FromBody>> spool_drain_all(const std::filesystem::path& dir, const SpoolTaker& taker) {
    auto rows = open_purge_claim(dir, undeferred_select, taker);
    if (!rows) return std::unexpected(rows.error());
    return pairs_of(std::move(*rows));
}

SpoolValue<std::vector<FromBody>> spool_drain_all(Database& db, const SpoolTaker& taker) {
    auto rows = purge_claim(db, undeferred_select, taker);
    if (!rows) return std::unexpected(rows.error());
    return pairs_of(std::move(*rows));
}

SpoolValue<std::vector<SpooledMessage>> spool_claim_undeferred(const std::filesystem::path& dir,
                                                               const SpoolTaker& taker) {
    return open_purge_claim(dir, undeferred_select, taker);
}

SpoolValue<std::vector<SpooledMessage>> spool_claim_undeferred(Database& db, const SpoolTaker& taker) {
    return purge_claim(db, undeferred_select, taker);
}

SpoolValue<std::optional<FromBody>> spool_claim_next(const std::filesystem::path& dir) {
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    return spool_claim_next(*db);
}

SpoolValue<std::optional<FromBody>> spool_claim_next(Database& db) {
    auto rows = purge_claim(db, next_select, std::nullopt);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<FromBody>{};
    auto& first = rows->front();
    return std::optional<FromBody>{FromBody{std::move(first.from_id), std::move(first.body)}};
}

SpoolValue<std::vector<FromBody>> spool_claim_window(const std::filesystem::path& dir,
                                                     bool include_active_only, const SpoolTaker& taker) {
    auto sql = include_active_only ? "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND "
                                     "\"window\" != 'idle_only' ORDER BY "
                                     "id ASC"
                                   : "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND "
                                     "\"window\" = 'default' ORDER BY id "
                                     "ASC";
    auto rows = open_purge_claim(dir, sql, taker);
    if (!rows) return std::unexpected(rows.error());
    return pairs_of(std::move(*rows));
}

SpoolResult spool_unclaim(const std::filesystem::path& dir, const std::vector<std::int64_t>& ids) {
    return update_each(dir, ids, unclaim_sql);
}

SpoolResult spool_mark_delivered(const std::filesystem::path& dir, const std::vector<std::int64_t>& ids) {
    return update_each(dir, ids, "UPDATE messages SET delivered = 1, held = 0 WHERE id = ?1");
}

SpoolResult spool_settle(Database& db, std::span<const std::int64_t> delivered,
                         std::span<const std::int64_t> dropped) {
    if (delivered.empty() && dropped.empty()) return {};
    auto tx = ImmediateTransaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    for (auto [ids, sql] : {std::pair{delivered, settle_sql}, std::pair{dropped, drop_held_sql}}) {
        for (auto id : ids) {
            auto st = db.prepare(sql);
            if (!st) return std::unexpected(st.error());
            if (auto r = st->bind(1, id).run(); !r) return r;
        }
    }
    return tx->commit();
}

SpoolResult spool_give_back(Database& db, std::span<const std::int64_t> ids) {
    return update_each(db, ids, give_back_sql);
}

SpoolResult spool_give_back(const std::filesystem::path& dir, std::span<const std::int64_t> ids) {
    return update_each(dir, ids, give_back_sql);
}

SpoolValue<std::int64_t> spool_insert_held(Database& db, std::string_view from_id, std::string_view body,
                                           const SpoolTaker& taker) {
    auto now = spool_epoch_secs(std::chrono::system_clock::now());
    if (!now) return std::unexpected(now.error());
    SpoolNewMessage message{std::string(from_id),
                            std::string(body),
                            std::string(window_default),
                            std::string(channel_any),
                            static_cast<std::uint64_t>(*now),
                            false};
    auto tx = ImmediateTransaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = spool_insert(db, message); !r) return std::unexpected(r.error());
    const std::int64_t id = db.last_insert_rowid();
    {
        auto st = db.prepare(take_sql);
        if (!st) return std::unexpected(st.error());
        if (auto r = bind_taker(*st, taker).bind(1, id).run(); !r) return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return id;
}

SpoolValue<std::int64_t> spool_hold(const std::filesystem::path& dir, std::optional<std::int64_t> row,
                                    std::string_view from_id, std::string_view body, const SpoolTaker& taker) {
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    if (row) {
        // Only a row its claimer took and has not written out is taken over
        // (a drain holds what it tries); anything else is left as it is and
        // the message stored anew.
        auto st = db->prepare(std::string(take_sql) +
                              " AND delivered = 1 AND parked IS NULL AND (held = 0 OR taken_leg IS ?2)");
        if (!st) return std::unexpected(st.error());
        if (auto r = bind_taker(*st, taker).bind(1, *row).run(); !r) return std::unexpected(r.error());
        if (db->changes() == 1) return *row;
    }
    return spool_insert_held(*db, from_id, body, taker);
}

SpoolResult spool_park(const std::filesystem::path& dir, std::int64_t row, std::string_view reason) {
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    auto st = db->prepare("UPDATE messages SET delivered = 1, held = 0, parked = ?2 WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    return st->bind(1, row).bind(2, reason).run();
}

SpoolValue<std::int64_t> spool_insert_parked(const std::filesystem::path& dir, std::string_view from_id,
                                             std::string_view body, std::string_view reason) {
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    auto now = spool_epoch_secs(std::chrono::system_clock::now());
    if (!now) return std::unexpected(now.error());
    auto tx = ImmediateTransaction::begin(*db);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = spool_insert(*db, SpoolNewMessage{std::string(from_id), std::string(body),
                                                   std::string(window_default), std::string(channel_any),
                                                   static_cast<std::uint64_t>(*now), false});
        !r)
        return std::unexpected(r.error());
    const std::int64_t id = db->last_insert_rowid();
    auto st = db->prepare("UPDATE messages SET delivered = 1, parked = ?2 WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, id).bind(2, reason).run(); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return id;
}

SpoolResult spool_settle_held(const std::filesystem::path& dir, std::int64_t row, bool delivered) {
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    const std::int64_t ids[] = {row};
    if (delivered) return spool_settle(*db, ids);
    return spool_give_back(*db, ids);
}

SpoolValue<std::optional<std::string>> spool_parked_reason(const std::filesystem::path& dir,
                                                           std::string_view short_id) {
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    auto st = db->prepare("SELECT parked FROM messages WHERE short_id = ?1 AND parked IS NOT NULL ORDER BY id DESC LIMIT 1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, short_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>{st->column_text(0)};
}

SpoolValue<ParkedTally> spool_parked_tally(const std::filesystem::path& dir) {
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    auto st = db->prepare(
        "SELECT COUNT(*), (SELECT short_id FROM messages WHERE parked IS NOT NULL ORDER BY id DESC LIMIT 1) "
        "FROM messages WHERE parked IS NOT NULL");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    ParkedTally tally;
    if (!*row) return tally;
    tally.count = static_cast<std::uint64_t>(st->column_int64(0));
    if (!st->column_is_null(1)) tally.latest_short_id = st->column_text(1);
    return tally;
}

SpoolValue<std::vector<PendingSpoolRow>> spool_peek_pending(const std::filesystem::path& dir) {
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    if (auto r = spool_purge_expired(*db); !r) return std::unexpected(r.error());
    auto st =
        db->prepare("SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC");
    if (!st) return std::unexpected(st.error());
    std::vector<PendingSpoolRow> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.push_back(PendingSpoolRow{st->column_int64(0), st->column_text(1), st->column_text(2),
                                      st->column_int64(3)});
    }
    return out;
}

SpoolValue<std::int64_t> spool_rewrite_body(Database& db, std::int64_t id, std::string_view body) {
    auto st = db.prepare("UPDATE messages SET body = ?1 WHERE id = ?2 AND delivered = 0");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, body).bind(2, id).run(); !r) return std::unexpected(r.error());
    return db.changes();
}

SpoolValue<std::uint64_t> spool_count_pending(Database& db) {
    return count_with(db, count_pending_sql);
}

SpoolValue<std::uint64_t> spool_count_pending(const std::filesystem::path& dir) {
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    return count_with(*db, count_pending_sql);
}

SpoolValue<std::uint64_t> spool_count_pending_undeferred(const std::filesystem::path& dir) {
    auto db = spool_open(dir);
    if (!db) return std::unexpected(db.error());
    return count_with(*db, count_undeferred_sql);
}

}  // namespace vyn::store
