// The node URL context: this node's label and the docs port, the two values
// every served address is built from. Preferred from the running daemon;
// without one, from VYN_DOCS_PORT, then daemon.json, then 5474 (the rule by
// which a daemon would choose the port it binds).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vyn/wire/io_error.hpp"

namespace vyn::cli {

struct NodeUrlContext {
    std::string label;
    std::uint16_t port = 0;
    // False when no daemon answered and the port is the one a daemon would
    // bind: nothing is served there until one starts.
    bool served = false;
    bool operator==(const NodeUrlContext&) const = default;
};

inline constexpr std::string_view serve_node_unknown_text =
    "SERVE_NODE_UNKNOWN: cannot construct a node-prefixed URL without this node's label";

// The label and the port, or the one line to print.
std::expected<NodeUrlContext, std::string> resolve_docs_port();
std::expected<std::uint16_t, wire::IoError> docs_port_from_daemon(std::string_view seed_socket);
// VYN_DOCS_PORT when it reads as a port other than 0 (blanks around it
// allowed), else the configured port, else 5474.
std::uint16_t docs_port_from_config(std::optional<std::uint16_t> configured);


}  // namespace vyn::cli
