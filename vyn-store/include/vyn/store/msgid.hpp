// Short message ids and the node's message index ("messages/index.db"): every
// sent message gets the shortest free base32 prefix (8 to 52 characters) of a
// digest of its sender, body and time. Used by the send path, `vyn msg show`
// and the message locator.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vyn/store/sqlite.hpp"
#include "vyn/store/sqlite_tuning.hpp"

namespace vyn::store {

struct MessageIdRow {
    std::string short_id;
    std::string owner;
    std::string from_id;
    std::int64_t created_at = 0;  // milliseconds since the Unix epoch
    std::optional<std::string> reply_to;
    bool operator==(const MessageIdRow&) const = default;
};

inline constexpr std::size_t short_id_min_len = 8;
inline constexpr std::size_t short_id_max_len = 52;

std::filesystem::path msgid_index_path(const std::filesystem::path& home);
// Whether the node has an index to open: a regular file at msgid_index_path.
bool msgid_index_present(const std::filesystem::path& home);
std::expected<Database, SqliteError> msgid_open(const std::filesystem::path& index_path,
                                                CommitSync sync = CommitSync::Synced);
std::expected<std::string, SqliteError> msgid_assign(const std::filesystem::path& home,
                                                     std::string_view owner, std::string_view from_id,
                                                     std::string_view body, std::int64_t created_at,
                                                     const std::optional<std::string>& reply_to);
// A row of msgid_assign_sync_later: committed, so every reader sees it at
// once, but on the disk only when the log that holds it is flushed.
struct MsgIdCommitted {
    std::string short_id;
    // The index's log to flush; empty when the commit itself was synced
    // (a log that did not exist yet: its name must reach the disk too).
    std::filesystem::path log;
};
// The connection a row of msgid_assign_sync_later is committed on, and the log
// to flush after it (see MsgIdCommitted), opened apart so that the opening can
// overlap other work too.
struct MsgIdSendIndex {
    Database db;
    std::filesystem::path log;
};
std::expected<MsgIdSendIndex, SqliteError> msgid_open_sync_later(const std::filesystem::path& home);
// msgid_assign whose commit does not wait for the disk, so that the caller can
// overlap that wait with other work; msgid_sync_log then makes the row durable.
std::expected<MsgIdCommitted, SqliteError> msgid_assign_sync_later(
    const std::filesystem::path& home, std::string_view owner, std::string_view from_id,
    std::string_view body, std::int64_t created_at, const std::optional<std::string>& reply_to);
// Flushes the log (of msgid_assign_sync_later) to the disk. A log that is gone
// was copied into the database by a checkpoint, which flushed it first.
std::expected<void, std::error_code> msgid_sync_log(const std::filesystem::path& log);
// Keeps the node's index open, for a process that outlives the commands that
// write it (the daemon). While one connection to it is open, the next process
// to open it finds its shared index (the "-shm" file) as the last one left it;
// with none, each one starts by rebuilding that from the whole log, reading and
// checking every frame of it, on the way of every send's short ID. The
// connection holds no transaction, so no writer, reader or checkpoint waits for
// it, and its close copies nothing. `ensure` opens the index once it is there,
// and again when the file at its path is another one; it creates nothing.
class MsgIdIndexHold {
  public:
    explicit MsgIdIndexHold(std::filesystem::path home);
    void ensure();

  private:
    std::filesystem::path path_;
    std::mutex mu_;
    std::optional<Database> db_;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};

// None (and nothing created) when the node has no index yet.
std::expected<std::optional<MessageIdRow>, SqliteError> msgid_lookup(const std::filesystem::path& home,
                                                                     std::string_view short_id);
std::expected<std::uint64_t, SqliteError> msgid_count(const std::filesystem::path& home);
bool is_short_id(std::string_view text);

std::array<std::uint8_t, 32> short_id_digest(std::string_view from_id, std::string_view body,
                                             std::int64_t created_at, std::uint64_t nonce);
std::string short_id_prefix(const std::array<std::uint8_t, 32>& digest, std::size_t n);
std::expected<std::string, SqliteError> msgid_insert_unique(Database& db, std::string_view owner,
                                                            std::string_view from_id, std::string_view body,
                                                            std::int64_t created_at,
                                                            const std::optional<std::string>& reply_to);

}  // namespace vyn::store
