#include "vyn/store/sqlite_tuning.hpp"

#include "vyn/proto/tunables.hpp"
#include "vyn/store/roster_wait.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>

namespace vyn::store {

namespace {

std::set<std::string, std::less<>> column_names(Database& db, std::string_view table,
                                                std::expected<void, SqliteError>& status) {
    std::set<std::string, std::less<>> names;
    auto st = db.prepare(fmt::format("PRAGMA table_info({})", sqlite_quote_identifier(table)));
    if (!st) {
        status = std::unexpected(st.error());
        return names;
    }
    for (;;) {
        auto row = st->step();
        if (!row) {
            status = std::unexpected(row.error());
            return names;
        }
        if (!*row) break;
        names.insert(st->column_text(1));
    }
    status = {};
    return names;
}

SqliteError upgrade_failure(std::string_view table, std::string_view column, const SqliteError& cause,
                            std::string_view why) {
    SqliteError e = cause;
    e.message = fmt::format("cannot add column {} to table {}{}: {}", column, table, why, cause.message);
    return e;
}

// After a commit leaves the log at `wal_checkpoint_pages` or more, copy it into
// the database and empty it. SQLite's own automatic checkpoint cannot do this
// for connections that live one operation each: a log is restarted only by a
// writer that knows it was copied, and that knowledge sits in the shared index,
// which the next process rebuilds from the log when nobody holds the file open.
// So the log would grow by every commit ever made, and every process would read
// all of it before its first statement. The attempt never waits for readers
// (the busy handler is off for it): a reader in the way defers it to a later
// commit, which finds the log still long and tries again.
int truncate_long_log(void* timeout_ms, sqlite3* db, const char* name, int frames) {
    if (frames < wal_checkpoint_pages) return SQLITE_OK;
    (void)sqlite3_busy_timeout(db, 0);
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    (void)sqlite3_busy_timeout(db, static_cast<int>(reinterpret_cast<std::intptr_t>(timeout_ms)));
    return SQLITE_OK;
}

}  // namespace

std::chrono::milliseconds busy_timeout_setting() {
    return std::chrono::milliseconds(*proto::tunable_number("VYN_REGISTRY_BUSY_TIMEOUT_MS"));
}

void sleep_for_busy(std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
}

std::expected<void, SqliteError> tune_connection(Database& db, const BusySleep& sleep, CommitSync sync) {
    const auto timeout = busy_timeout_setting();
    RosterWaitTrace trace("sqlite.tune", "busy_handler_per_statement_plus_wal_iterations");
    trace.line(fmt::format("busy_budget_ms={} wal_attempt_budget={} producer=setting_busy_handler",
                           timeout.count(), wal_attempt_budget));

    if (int rc = sqlite3_busy_timeout(db.handle(), static_cast<int>(timeout.count())); rc != SQLITE_OK) {
        SqliteError e = db.last_error(rc);
        trace.finish(fmt::format("outcome=error attempts=0 sleep_ms=0 error={}", e.text()));
        return std::unexpected(std::move(e));
    }

    // One fdatasync of the log per synced commit; closing neither checkpoints
    // (two more) nor removes the log (a re-creation in the next process).
    (void)sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    (void)sqlite3_wal_hook(db.handle(), truncate_long_log,
                           reinterpret_cast<void*>(static_cast<std::intptr_t>(timeout.count())));
    // Set once the schema could be read (after the switch below): a synced
    // commit must not depend on the build's default.
    auto set_sync = [&]() -> std::expected<void, SqliteError> {
        auto r =
            db.exec(sync == CommitSync::Synced ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
        if (!r && sync == CommitSync::Unsynced) return {};  // the default is the synced side
        return r;
    };

    std::int64_t slept = 0;
    for (int i = 0; i < wal_attempt_budget; ++i) {
        // The mode the pragma reports is not checked: a database that cannot hold
        // WAL (in memory, say) keeps working in the mode it has.
        auto r = db.exec("PRAGMA journal_mode=WAL");
        if (r) {
            trace.finish(fmt::format("outcome=wal_ready attempts={} sleep_ms={} producer=pragma_returned",
                                     i + 1, slept));
            return set_sync();
        }
        if (!r.error().is_busy()) {
            trace.finish(fmt::format("outcome=error attempts={} sleep_ms={} error={}", i + 1, slept,
                                     r.error().text()));
            return std::unexpected(std::move(r.error()));
        }
        const auto pause = busy_pause(i);
        trace.line(
            fmt::format("outcome=busy attempts={} sleep_ms={} next_sleep_ms={} producer=pragma_returned",
                        i + 1, slept, pause.count()));
        sleep(pause);
        slept += pause.count();
    }
    trace.finish(fmt::format(
        "outcome=wal_retry_exhausted_rollback_allowed attempts={} sleep_ms={} producer=pragma_busy",
        wal_attempt_budget, slept));
    // Still locked, so the pragma would wait out the busy timeout again: the
    // build's default stands (synced in the builds we ship).
    return {};
}

std::expected<void, SqliteError> tune_reader(Database& db) {
    const auto timeout = busy_timeout_setting();
    if (int rc = sqlite3_busy_timeout(db.handle(), static_cast<int>(timeout.count())); rc != SQLITE_OK)
        return std::unexpected(db.last_error(rc));
    (void)sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return {};
}

std::expected<void, SqliteError> add_missing_columns(Database& db, std::string_view table,
                                                     std::span<const ColumnSpec> columns,
                                                     const BusySleep& sleep) {
    // Most opens find every column in place: answer that without taking the write lock.
    std::expected<void, SqliteError> status;
    auto present = column_names(db, table, status);
    bool complete = status.has_value();
    for (const auto& c : columns)
        complete = complete && present.contains(c.name);
    if (complete) return {};

    std::optional<SqliteError> last_busy;
    std::string_view pending = columns.empty() ? std::string_view{} : columns.front().name;
    for (int i = 0; i < wal_attempt_budget; ++i) {
        auto step = [&]() -> std::expected<void, SqliteError> {
            auto tx = ImmediateTransaction::begin(db);
            if (!tx) return std::unexpected(tx.error());
            // Read again under the write lock: another process may have added some.
            std::expected<void, SqliteError> read_status;
            auto now_present = column_names(db, table, read_status);
            if (!read_status) return read_status;
            for (const auto& c : columns) {
                if (now_present.contains(c.name)) continue;
                pending = c.name;
                auto r =
                    db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", sqlite_quote_identifier(table),
                                        sqlite_quote_identifier(c.name), c.definition));
                if (!r) return r;
            }
            return tx->commit();
        };
        auto r = step();
        if (r) return {};
        if (!r.error().is_busy()) return std::unexpected(upgrade_failure(table, pending, r.error(), ""));
        last_busy = r.error();
        sleep(busy_pause(i));
    }
    return std::unexpected(
        upgrade_failure(table, pending, *last_busy,
                        fmt::format(" (database still busy after {} attempts)", wal_attempt_budget)));
}

}  // namespace vyn::store
