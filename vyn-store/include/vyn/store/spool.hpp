// The per-endpoint mailbox: "spool.db" in an endpoint's (or hosted shell's)
// directory. Enqueue, the readers' claims with their taker, giving rows back,
// marking, peeking and counting.
//
// A claim marks rows delivered at once, unless its taker holds them: then the
// rows stay the taker's until it settles them (written out: delivered) or
// gives them back, and any claim made after the taker's process has gone puts
// them back in the spool first. A holding reader therefore loses nothing when
// it is killed between its claim and its write. Every operation on a directory opens its own
// connection, because the broker, the brain, the command line and the api verbs
// all use one spool from several processes at once; the connection-level forms
// let a long-lived caller keep one connection and its prepared statements.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/store/sqlite.hpp"

namespace vyn::store {

using SpoolResult = std::expected<void, SqliteError>;
template <class T>
using SpoolValue = std::expected<T, SqliteError>;

inline constexpr std::string_view spool_db_name = "spool.db";
inline constexpr std::string_view spool_marker_name = ".has-messages";

// The delivery window words stored in the "window" column.
inline constexpr std::string_view window_default = "default";
inline constexpr std::string_view window_idle_only = "idle_only";
inline constexpr std::string_view window_active_only = "active_only";
inline constexpr std::string_view channel_any = "any";

struct SpoolNewMessage {
    std::string from_id;
    std::string body;
    std::string window{window_default};
    std::string channel{channel_any};
    std::uint64_t created_at = 0;  // seconds since the Unix epoch
    bool ephemeral = false;
};

// Whole seconds / milliseconds since the Unix epoch at `now`; an error with the
// text "system clock before UNIX epoch" when the clock reads earlier.
SpoolValue<std::int64_t> spool_epoch_secs(std::chrono::system_clock::time_point now);
SpoolValue<std::int64_t> spool_epoch_ms(std::chrono::system_clock::time_point now);

// Opens (creating when needed) "spool.db" in `dir`, tunes the connection and
// creates or upgrades the schema. A missing directory is created with its
// parents, unless the directory was removed by the worker reaper (its removal
// mark stands beside it): then the open fails instead of bringing the endpoint
// back as an orphan mailbox nobody reads.
SpoolValue<Database> spool_open(const std::filesystem::path& dir);

// One autocommit INSERT; short_id and reply_to are copied from the body's EVENT
// attributes "msg-id" and "reply-to".
SpoolResult spool_insert(Database& db, const SpoolNewMessage& message);

SpoolResult spool_enqueue(const std::filesystem::path& dir, std::string_view from_id, std::string_view body);
SpoolResult spool_enqueue_active_only(const std::filesystem::path& dir, std::string_view from_id,
                                      std::string_view body);
SpoolResult spool_enqueue_with(const std::filesystem::path& dir, std::string_view from_id,
                               std::string_view body, std::string_view window, std::string_view channel,
                               bool ephemeral);

// Creates or truncates ".has-messages" after a committed insert; a failure is
// reported once per directory per process and never fails the enqueue.
void spool_touch_marker(const std::filesystem::path& dir);

// ---- claims ----

struct SpooledMessage {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    bool operator==(const SpooledMessage&) const = default;
};

enum class SpoolTakerLeg { RelayBacklog, HookPoll, IdleInject, NativeInject, Psyche };
std::string_view spool_taker_leg_word(SpoolTakerLeg leg);  // "relay-backlog", ...

struct SpoolTaker {
    SpoolTakerLeg leg = SpoolTakerLeg::RelayBacklog;
    std::optional<std::string> sid;
    std::optional<std::uint32_t> pid;
    std::uint64_t at_ms = 0;  // 0 when the clock reads before the epoch
    // The process start stamp of `pid`, which tells it from a later process
    // given the same id.
    std::optional<std::uint64_t> stamp;
    // Rows taken stay held until settled or given back (see above).
    bool hold = false;
};
// A taker stamped with the current time.
SpoolTaker spool_taker(SpoolTakerLeg leg, std::optional<std::string> sid, std::optional<std::uint32_t> pid);
// The taker every reader of this system makes: no session id, this process's id.
SpoolTaker spool_taker_self(SpoolTakerLeg leg);
// The same, holding what it takes, with this process's start stamp.
SpoolTaker spool_taker_holding(SpoolTakerLeg leg);

struct PendingSpoolRow {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
    bool operator==(const PendingSpoolRow&) const = default;
};

using FromBody = std::pair<std::string, std::string>;

// The claim transaction: a read-only look for any waiting row and for holders
// whose process is gone first, then under BEGIN IMMEDIATE the gone holders'
// rows are put back, and the caller's select (columns id, from_id, body) runs
// with one UPDATE per row. Any failure rolls the transaction back before
// returning.
SpoolValue<std::vector<SpooledMessage>> spool_claim_rows(Database& db, std::string_view select_sql,
                                                         const std::optional<SpoolTaker>& taker);
SpoolResult spool_purge_expired(Database& db);

SpoolValue<std::vector<FromBody>> spool_drain_all(const std::filesystem::path& dir, const SpoolTaker& taker);
SpoolValue<std::vector<FromBody>> spool_drain_all(Database& db, const SpoolTaker& taker);
SpoolValue<std::vector<SpooledMessage>> spool_claim_undeferred(const std::filesystem::path& dir,
                                                               const SpoolTaker& taker);
SpoolValue<std::vector<SpooledMessage>> spool_claim_undeferred(Database& db, const SpoolTaker& taker);
SpoolValue<std::optional<FromBody>> spool_claim_next(const std::filesystem::path& dir);
SpoolValue<std::optional<FromBody>> spool_claim_next(Database& db);
SpoolValue<std::vector<FromBody>> spool_claim_window(const std::filesystem::path& dir,
                                                     bool include_active_only, const SpoolTaker& taker);
SpoolResult spool_unclaim(const std::filesystem::path& dir, const std::vector<std::int64_t>& ids);
SpoolResult spool_mark_delivered(const std::filesystem::path& dir, const std::vector<std::int64_t>& ids);

// Held rows written out, in one transaction: `delivered` count as delivered
// from now on, `dropped` (kept only until written) are deleted. Rows no longer
// held are left as they are.
SpoolResult spool_settle(Database& db, std::span<const std::int64_t> delivered,
                         std::span<const std::int64_t> dropped = {});
// Held rows not written out: waiting again, for the next claim. Rows no
// longer held are left as they are.
SpoolResult spool_give_back(Database& db, std::span<const std::int64_t> ids);
SpoolResult spool_give_back(const std::filesystem::path& dir, std::span<const std::int64_t> ids);
// Stores a message (window "default", channel "any") already taken by `taker`,
// in one transaction: how a listener keeps a message it received live before
// it acknowledges it. Returns the row's id.
SpoolValue<std::int64_t> spool_insert_held(Database& db, std::string_view from_id, std::string_view body,
                                           const SpoolTaker& taker);
// A message whose typing into a session outlasts its sender's wait, kept
// durably while it is typed: the claimer's row `row` is taken over (held by
// `taker`) when it is still claimed and not written out, else the message is
// stored anew as held. The held row's id. Settled by spool_settle_held, or
// parked.
SpoolValue<std::int64_t> spool_hold(const std::filesystem::path& dir, std::optional<std::int64_t> row,
                                    std::string_view from_id, std::string_view body, const SpoolTaker& taker);
// A held row written out (delivered) or not written at all (waiting again).
SpoolResult spool_settle_held(const std::filesystem::path& dir, std::int64_t row, bool delivered);
// A message typed in part and stopped: kept with the reason, never taken again.
SpoolResult spool_park(const std::filesystem::path& dir, std::int64_t row, std::string_view reason);
SpoolValue<std::int64_t> spool_insert_parked(const std::filesystem::path& dir, std::string_view from_id,
                                             std::string_view body, std::string_view reason);
// The reason a message of this short id was parked, if it was.
SpoolValue<std::optional<std::string>> spool_parked_reason(const std::filesystem::path& dir,
                                                           std::string_view short_id);
// How many messages are parked, and the short id of the latest (none when it
// had none or no parked message is left).
struct ParkedTally {
    std::uint64_t count = 0;
    std::optional<std::string> latest_short_id;
};
SpoolValue<ParkedTally> spool_parked_tally(const std::filesystem::path& dir);
SpoolValue<std::vector<PendingSpoolRow>> spool_peek_pending(const std::filesystem::path& dir);
// Replaces a row's body while it is still undelivered; the number of rows
// changed (0 once it was delivered or is gone).
SpoolValue<std::int64_t> spool_rewrite_body(Database& db, std::int64_t id, std::string_view body);
// Rows not written out yet: waiting and held.
SpoolValue<std::uint64_t> spool_count_pending(const std::filesystem::path& dir);
SpoolValue<std::uint64_t> spool_count_pending_undeferred(const std::filesystem::path& dir);
SpoolValue<std::uint64_t> spool_count_pending(Database& db);

}  // namespace vyn::store
