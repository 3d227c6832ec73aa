// How this node names itself in listings, the SELF block, the access views and
// the teardown lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyn::cli {

// The label from the node id (64 hex characters) and the computer name:
// "<name> (<first 8>…)", "<first 8>…", or "this node" without an id.
std::string node_label_of(const std::optional<std::string>& node_id, const std::optional<std::string>& computer);

// This node's label from its key (minted on first use, as every command that
// names the node does) and host name.
std::string this_node_label();

}  // namespace vyn::cli
