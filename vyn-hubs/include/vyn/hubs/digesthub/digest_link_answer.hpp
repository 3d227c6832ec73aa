#pragma once
// The answering node's side of a digest pull once the asker is admitted: a
// snapshot from this node's digest hub, with the asker's turn window and
// nothing else overridden.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vyn/net/xnode/digest_pull_client.hpp"

namespace vyn::hubs::digesthub {

// "ok" with the snapshot, "no_digest" with an empty payload, or "fail" with
// the hub client's error (a hub that is not running included).
net::xnode::DigestLinkAnswer digest_link_answer(std::string_view socket_name, std::string_view endpoint,
                                                std::optional<std::uint64_t> window_turns);

}  // namespace vyn::hubs::digesthub
