// What the notification store's units share: the column list every read uses,
// the one INSERT, and the mapping of a row to a NotifRow.
#pragma once

#include <string_view>

#include "vyn/store/notif/notif_store.hpp"

namespace vyn::store::notif_detail {

inline constexpr std::string_view columns =
    "notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, last_surfaced_ms, scope, "
    "coalesce_key, expires_ms, to_id";

inline constexpr std::string_view insert_sql =
    "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, "
    "last_surfaced_ms, scope, coalesce_key, expires_ms, to_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, ?12, ?13)";

inline NotifError sqlite_failure(SqliteError e) {
    NotifError out;
    out.kind = NotifError::Kind::Sqlite;
    out.sqlite = std::move(e);
    return out;
}

// The stored times are signed 64-bit; the fields are unsigned, bit for bit.
inline std::int64_t to_column(std::uint64_t v) {
    return static_cast<std::int64_t>(v);
}
inline std::uint64_t from_column(std::int64_t v) {
    return static_cast<std::uint64_t>(v);
}

// A row selected with `columns`.
NotifRow row_from(const Statement& st);
// Runs insert_sql for the row as it stands.
std::expected<void, SqliteError> insert_row(Database& db, const NotifRow& row);
// Selects the row with this id.
std::expected<std::optional<NotifRow>, SqliteError> get_row(Database& db, std::string_view notif_id);

}  // namespace vyn::store::notif_detail
