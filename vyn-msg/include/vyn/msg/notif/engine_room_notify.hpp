#pragma once
// The engine room's own notices: one notification posted to a subnet as from
// "vyn-engine-room", the agent. Posted by the engine-room verbs and by the
// broker's brute-force alerts; callers that must not wait run it on a thread of
// their own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/msg/notif/notif_post.hpp"

namespace vyn::msg {

inline constexpr std::string_view engine_room_sender = "vyn-engine-room";

// The node key (created when absent) names this node; the row goes into
// notifs.db and is routed as any post is. The error as its text.
std::expected<void, std::string> engine_room_notify(std::string_view subnet, std::string_view body,
                                                    store::NotifScope scope,
                                                    const std::optional<std::string>& coalesce_key,
                                                    std::uint64_t now_ms, const NotifHooks& hooks);

}  // namespace vyn::msg
