#pragma once
// Putting one stored notification in front of one live endpoint of this node:
// a "notify" EVENT into its spool with the window "active_only" (subject to the
// access policy's surface "MSG"), and the native rendering of the adapters
// behind its hosted shells. Used by routing and surfacing.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/msg/notif/notif_post.hpp"

namespace vyn::msg {

// Access refused → Refused (nothing written); else the local send's outcome.
NotifDelivery notif_deliver(std::string_view endpoint_id, const store::NotifRow& row,
                            const std::filesystem::path& endpoint_root);

// <EVENT type="notify" from=".." notif_id=".." subnet="..">body</EVENT>, escaped.
std::string notif_event_render(const store::NotifRow& row);

// The adapter names of the endpoint's hosted shells, sorted, no repeats.
std::vector<std::string> notif_shell_adapters(const std::filesystem::path& endpoint_root,
                                              std::string_view endpoint_id);
// Runs the render command of each of those adapters (hooks); the count that ran.
std::size_t notif_render_shells(const std::filesystem::path& endpoint_root, std::string_view endpoint_id,
                                const store::NotifRow& row, const NotifHooks& hooks);

}  // namespace vyn::msg
