// `vyn notif list [--subnet <NAME>]`: every notification this node holds for
// its subnets (or for the one named), dismissed ones included, with its
// reading state. Reads notifs.db directly: no daemon, nothing changed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vyn::store {
struct NotifRow;
}

namespace vyn::cli {

// The text line of one row: notif_id, subnet, state, from_id and head joined
// by tabs. Texts other nodes wrote have their control characters replaced, so
// a row can neither add a column nor move the cursor.
std::string notif_list_line(const store::NotifRow& row);

// Text: one line per row on standard output, "NOTIFS:<n>" on standard error,
// 0. JSON: the NotifListJson view. Only a store that cannot be opened fails.
int notif_list_command(const std::optional<std::string>& subnet, bool json);
// The same on the given home.
int notif_list_in(const std::filesystem::path& home, const std::optional<std::string>& subnet, bool json);

}  // namespace vyn::cli
