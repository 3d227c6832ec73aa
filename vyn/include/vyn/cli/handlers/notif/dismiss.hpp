// `vyn notif dismiss <ID>`: marks one notification of this node's store
// dismissed. "DISMISSED:<id>" and 0 when it was active; an unknown or already
// dismissed id, or a store failure, is one line on standard error and 1.
#pragma once

#include <filesystem>
#include <string_view>

namespace vyn::cli {

int notif_dismiss_command(std::string_view notif_id);
// The same on the store of the given home.
int notif_dismiss_in(const std::filesystem::path& home, std::string_view notif_id);

}  // namespace vyn::cli
