#pragma once
// How every connection to a shared database of the node is set up and kept
// current: the busy timeout, the switch to write-ahead logging with its bounded
// retries, and adding the columns an older database file lacks. Used by every
// opener (spools, notification store, message index, agents registry).

#include "vyn/store/sqlite.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

namespace vyn::store {

// Attempts of the journal-mode switch (and of a column upgrade) before giving up.
inline constexpr int wal_attempt_budget = 200;

// The pause after busy attempt i (counted from 0): 5, 6, ... 14 ms, then again.
constexpr std::chrono::milliseconds busy_pause(int attempt) {
    return std::chrono::milliseconds(attempt % 10 + 5);
}

// VYN_REGISTRY_BUSY_TIMEOUT_MS, read on every call; 5000 ms when unset, not a
// decimal count, or 0. SQLite takes a signed 32-bit count, so larger values are
// held at 2147483647 ms.
std::chrono::milliseconds busy_timeout_setting();

// How the retry loops wait between busy attempts; tests pass their own.
using BusySleep = std::function<void(std::chrono::milliseconds)>;
void sleep_for_busy(std::chrono::milliseconds pause);

// What a commit costs on this connection. `Synced`: the commit is on disk
// before it returns (messages, message ids). `Unsynced`: a power loss may undo
// the last commits, never corrupt the file; only for records that a power loss
// makes untrue anyway (the live listeners' addresses).
enum class CommitSync { Synced, Unsynced };

// WAL pages after which a commit copies the log into the database and empties
// it. Every process that opens a file nobody else holds first reads all of the
// log, so it is kept short; each copy costs one more sync of the database.
inline constexpr int wal_checkpoint_pages = 64;

// Gives a freshly opened connection its busy timeout and switches the database to
// WAL, retrying a busy switch within the budget. An exhausted budget is a success
// (the connection keeps the rollback journal); any other failure is returned.
// Closing the connection neither copies the log into the database nor removes
// it: a commit is as durable in the log, so the next process goes on with the
// same log instead of paying for a copy and a new log each time.
std::expected<void, SqliteError> tune_connection(Database& db, const BusySleep& sleep = sleep_for_busy,
                                                 CommitSync sync = CommitSync::Synced);
inline std::expected<void, SqliteError> tune_connection(Database& db, CommitSync sync) {
    return tune_connection(db, sleep_for_busy, sync);
}

// The same for a connection opened only to read a database that its writers
// set up: the busy timeout, and no copy of the log into the database on close.
// No pragma runs, so opening costs no statement before the first query.
std::expected<void, SqliteError> tune_reader(Database& db);

// One column a table must have: its name and the rest of its definition as it
// goes after ADD COLUMN (for example "INTEGER NOT NULL DEFAULT 0").
struct ColumnSpec {
    std::string_view name;
    std::string_view definition;
};

// Adds every listed column that the table lacks, in one immediate transaction.
// A busy database is retried under the same rule as the WAL switch; when the
// budget runs out, or the change fails otherwise, the error says which column of
// which table could not be added, and the caller must not go on with the
// connection. Another process adding the same column first is not a failure.
std::expected<void, SqliteError> add_missing_columns(Database& db, std::string_view table,
                                                     std::span<const ColumnSpec> columns,
                                                     const BusySleep& sleep = sleep_for_busy);

}  // namespace vyn::store
