#include "vyn/cli/model/node_url.hpp"

#include <fmt/format.h>

#include "vyn/daemon/daemon_config.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/daemon_run.hpp"
#include "vyn/daemon/serve_client.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::cli {

std::expected<std::uint16_t, wire::IoError> docs_port_from_daemon(std::string_view seed_socket) {
    return daemon::serve_docs_port_query(seed_socket);
}

std::uint16_t docs_port_from_config(std::optional<std::uint16_t> configured) {
    // One rule with the daemon's own choice of port, so that the answer names
    // the port a daemon started now would bind.
    return daemon::docs_port_resolve(configured, proto::tunable_number("VYN_DOCS_PORT"), false);
}

std::expected<NodeUrlContext, std::string> resolve_docs_port() {
    auto label = store::computer_name();
    if (!label) return std::unexpected(std::string(serve_node_unknown_text));
    auto name = daemon::seed_socket_name();
    if (!name) return std::unexpected(fmt::format("DOCS_PORT_DISCOVERY_FAILED: {}", name.error().text()));
    auto port = docs_port_from_daemon(*name);
    if (port) return NodeUrlContext{*label, *port, true};
    const auto kind = port.error().kind;
    if (kind != wire::IoError::Kind::NotFound && kind != wire::IoError::Kind::ConnectionRefused)
        return std::unexpected(fmt::format("DOCS_PORT_DISCOVERY_FAILED: {}", port.error().text()));
    // No daemon listens: the port one would bind.
    return NodeUrlContext{*label, docs_port_from_config(daemon::daemon_config_load().docs_port)};
}

}  // namespace vyn::cli
