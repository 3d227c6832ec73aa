// The node's notification store, identity/notifs.db: short notices for the
// endpoints of one subnet (or of this node only), kept until dismissed, with the
// endpoints each one was shown to. Plain operations over a connection of the
// caller's; every process opens its own. Used by the daemon's posting and
// surfacing, the brain's notification sync, the peer pump's update step, the
// `vyn notif` verbs and the api drain.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/epoch.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"
#include "vyn/store/sqlite.hpp"

namespace vyn::store {

// `Subnet` rows go to the subnet's peers with the sync; `Node` rows stay here.
enum class NotifScope { Subnet, Node };

std::string_view notif_scope_word(NotifScope scope);  // "subnet", "node"
// Exactly "node" reads as Node; any other text as Subnet.
NotifScope notif_scope_from_word(std::string_view word);

struct NotifRow {
    std::string notif_id;  // "<node id>:<epoch>"
    std::string subnet;
    std::string kind;
    std::string from_id;
    std::optional<std::string> to_id;  // the one endpoint it is addressed to
    std::string body;
    std::uint64_t created_ms = 0;
    bool dismissed = false;
    std::vector<std::string> seen;  // sorted, no repeats
    std::uint64_t last_surfaced_ms = 0;
    NotifScope scope = NotifScope::Subnet;
    std::optional<std::string> coalesce_key;  // "<owner>:<key>"
    std::optional<std::uint64_t> expires_ms;
    bool operator==(const NotifRow&) const = default;
};

enum class NotifMergeOutcome { Inserted, Updated, Unchanged };

// The store's failure: SQLite's own, an I/O error on the way to the file, a
// coalesce key without its owner, or a received row the merge will not take.
struct NotifError {
    enum class Kind { Sqlite, Io, BadCoalesceKey, Refused } kind = Kind::Sqlite;
    SqliteError sqlite;   // Sqlite
    IoError io;           // Io
    std::string message;  // BadCoalesceKey, Refused
    std::string text() const;
};

template <class T>
using NotifResult = std::expected<T, NotifError>;

inline constexpr std::string_view coalesce_key_message =
    "coalesce key must be namespaced as <owner>:<key> (both sides non-empty)";

// True when the key has a colon with text on both sides of the first one.
bool coalesce_key_check(std::string_view key);

// The seen set as stored: the compact JSON array of its texts in ascending order.
std::string notif_seen_text(const std::vector<std::string>& seen);
// A stored seen text back as a set; anything but an array of strings reads as empty.
std::vector<std::string> notif_seen_parse(std::string_view text);

// Opens the file (creating it 0600 and its directory 0700), tunes the connection,
// creates the table and adds the columns an older file lacks.
NotifResult<Database> notifs_open(const Path& path);
NotifResult<Database> notifs_open_default();

// Inserts a new notification numbered from the node's epoch counter. With a
// coalesce key, the older active rows of the same scope, subnet, kind and key are
// dismissed in the same transaction. A key that fails coalesce_key_check is
// refused before the counter moves.
NotifResult<NotifRow> notif_insert(Database& db, std::string_view node_id, EpochCounter& epoch,
                                   std::string_view subnet, std::string_view kind, std::string_view from_id,
                                   std::string_view body, NotifScope scope,
                                   const std::optional<std::string>& coalesce_key,
                                   std::optional<std::uint64_t> expires_ms);
// The same for a notification addressed to one endpoint.
NotifResult<NotifRow> notif_insert_to(Database& db, std::string_view node_id, EpochCounter& epoch,
                                      std::string_view subnet, std::string_view kind,
                                      std::string_view from_id, std::string_view to_id, std::string_view body,
                                      NotifScope scope, const std::optional<std::string>& coalesce_key,
                                      std::optional<std::uint64_t> expires_ms);

// Dismisses the subnet's active rows whose expiry is at or before now; the count.
NotifResult<std::uint64_t> notifs_expire(Database& db, std::string_view subnet, std::uint64_t now_ms);
// A subnet's rows by created_ms, then notif_id: the active ones, or all of them.
NotifResult<std::vector<NotifRow>> notifs_select_active(Database& db, std::string_view subnet);
NotifResult<std::vector<NotifRow>> notifs_select_all(Database& db, std::string_view subnet);
NotifResult<std::optional<NotifRow>> notif_get(Database& db, std::string_view notif_id);

// True when the row was active and is now dismissed.
NotifResult<bool> notif_dismiss(Database& db, std::string_view notif_id);
// Every active row of the subnet with this key, whatever its kind and scope.
NotifResult<std::uint64_t> notifs_dismiss_coalesced(Database& db, std::string_view subnet,
                                                    std::string_view coalesce_key);
// The update path's consent and rollback notices, on every subnet.
NotifResult<std::uint64_t> notifs_dismiss_update_notices(Database& db);

// Raises the surfacing time; false when the stored one is already as late.
NotifResult<bool> notif_mark_surfaced(Database& db, std::string_view notif_id, std::uint64_t now_ms);
// True exactly once per notification and endpoint: the surfacing path's claim.
NotifResult<bool> notif_mark_seen(Database& db, std::string_view notif_id, std::string_view endpoint_id);

// The door for rows received from peers; `local_node_id` is this node's id. It
// refuses a row of scope `node`, a row numbered as this node's own, a row from
// the reserved senders "vyn-update" and "system", and any change to a stored row
// of scope `node`. A known row only moves forward: dismissed is or-ed, seen
// sets are joined, the surfacing time takes the later one; the rest stays.
NotifResult<NotifMergeOutcome> notif_merge(Database& db, std::string_view local_node_id,
                                           const NotifRow& received);

}  // namespace vyn::store
