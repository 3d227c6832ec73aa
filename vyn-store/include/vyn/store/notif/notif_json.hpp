// The JSON form of a notification row, the one that crosses nodes on the peer
// protocol's notification streams (the store itself keeps rows in SQLite). The
// stream's record tag and line framing are the peer wire's.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vyn/store/notif/notif_store.hpp"

namespace vyn::store {

// The row's object, keys in the row's order; to_id, coalesce_key and expires_ms
// are left out when none, and scope when it is "subnet".
nlohmann::ordered_json notif_row_json(const NotifRow& row);
// The object as compact text, no spaces.
std::string notif_row_text(const NotifRow& row);
// From an object, or an array of 10 to 13 values in key order (the last three
// defaulting). Exact key names, unknown keys ignored; null only for to_id,
// coalesce_key and expires_ms; scope "subnet" or "node". seen comes back
// sorted without repeats. A repeated key is the text reader's to refuse.
std::expected<NotifRow, std::string> notif_row_from_json(const nlohmann::ordered_json& value);
std::expected<NotifRow, std::string> read_notif_row(std::string_view text);

}  // namespace vyn::store
