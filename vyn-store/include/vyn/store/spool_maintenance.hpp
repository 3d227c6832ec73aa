// The rest of a spool's operations: the cross-node dedup table "wan_seen",
// in-place maintenance of waiting rows, the audit of every row with its taker,
// and the read-only lookups by short id used by the message locator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/spool.hpp"

namespace vyn::store {

// Each with the spool's path opens it; with `db`, on a spool already open (a
// receiver opens it once for all it does with one message).
SpoolValue<bool> wan_seen_contains(const std::filesystem::path& dir, std::string_view op_id);
SpoolValue<bool> wan_seen_contains(Database& db, std::string_view op_id);
// Records the id; true when this call recorded it, false when it was there.
// A receiver that delivered a message without the spool records its id so.
SpoolValue<bool> wan_seen_mark(const std::filesystem::path& dir, std::string_view op_id);
SpoolValue<bool> wan_seen_mark(Database& db, std::string_view op_id);
// Called between the steps of spool_enqueue_wan_once with the step's name:
// "recorded" (the id inserted, the transaction open), "inserted" (the message
// too) and "committed". Lets a test stop the process at each of them.
using WanOnceStep = void (*)(std::string_view step);
// Records the id and spools the message in one immediate transaction; false
// (and nothing stored) when the id was recorded already. A failure, or a
// process that dies before the commit, leaves neither the id nor the message,
// so the sender's retry of the same id is spooled.
SpoolValue<bool> spool_enqueue_wan_once(const std::filesystem::path& dir, std::string_view from_id,
                                        std::string_view body, std::string_view op_id,
                                        WanOnceStep at_step = nullptr);
// The same on `db`, the spool of `dir` already open.
SpoolValue<bool> spool_enqueue_wan_once(Database& db, const std::filesystem::path& dir, std::string_view from_id,
                                        std::string_view body, std::string_view op_id,
                                        WanOnceStep at_step = nullptr);

// A reader's record of the messages it has written out, by sender and
// message id: a copy that comes again after the reader, or the daemon that
// handed it over, was killed before its sender heard "taken" (the sender's
// retry, or the spool's copy) is recognised by the next reader, not shown
// twice. The sender's newest `keep` are kept, and of all senders' the newest
// `keep_all`.
SpoolValue<bool> spool_shown_contains(Database& db, std::string_view from_id, std::string_view msg_id);
SpoolResult spool_shown_record(Database& db, std::string_view from_id, std::string_view msg_id,
                               std::size_t keep, std::size_t keep_all);

SpoolValue<bool> spool_rewrite_body(const std::filesystem::path& dir, std::int64_t id, std::string_view body);
SpoolValue<std::uint64_t> spool_drop_ephemeral(const std::filesystem::path& dir);
SpoolValue<std::uint64_t> spool_purge_sender(const std::filesystem::path& dir, std::string_view from_id);
// Deletes the rows from `from_id` that are not delivered yet; how many went.
SpoolValue<std::uint64_t> spool_delete_undelivered_from(const std::filesystem::path& dir,
                                                        std::string_view from_id);

struct SpoolAuditRow {
    std::int64_t id = 0;
    std::string from;
    bool delivered = false;
    std::optional<std::string> taken_leg;
    std::optional<std::string> taken_sid;
    std::optional<std::uint32_t> taken_pid;
    std::optional<std::uint64_t> taken_at_ms;
    bool operator==(const SpoolAuditRow&) const = default;
};

// Every row, by id ascending. A directory without a spool gives none and
// creates nothing.
SpoolValue<std::vector<SpoolAuditRow>> spool_audit(const std::filesystem::path& dir);

struct SpoolShortIdRow {
    std::string short_id;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
    std::optional<std::string> reply_to;
    bool delivered = false;
    bool operator==(const SpoolShortIdRow&) const = default;
};

// (rows, rows with a short id); (0, 0) without creating anything when there is no spool.db.
SpoolValue<std::pair<std::uint64_t, std::uint64_t>> spool_short_id_stats(const std::filesystem::path& dir);
// The first row carrying the short id; nothing (and nothing created) without spool.db.
SpoolValue<std::optional<SpoolShortIdRow>> spool_find_by_short_id(const std::filesystem::path& dir,
                                                                  std::string_view short_id);
// The same, taking only a row of the given sender: a body from another node may
// carry any msg-id, and must never pass for the local message of that id.
SpoolValue<std::optional<SpoolShortIdRow>> spool_find_by_short_id_from(const std::filesystem::path& dir,
                                                                       std::string_view short_id,
                                                                       std::string_view from_id);

}  // namespace vyn::store

template <>
struct vyn::proto::Codec<vyn::store::SpoolAuditRow> {
    using R = vyn::store::SpoolAuditRow;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("from", &R::from),
        field("delivered", &R::delivered),
        field("taken_leg", &R::taken_leg, null_when_none),
        field("taken_sid", &R::taken_sid, null_when_none),
        field("taken_pid", &R::taken_pid, null_when_none),
        field("taken_at_ms", &R::taken_at_ms, null_when_none),
    };
};
