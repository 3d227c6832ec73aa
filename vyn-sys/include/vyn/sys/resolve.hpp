#pragma once
// Host-and-port texts to socket addresses through the system resolver, for
// servers named in settings (the ceremony clock's time server).

#include <expected>
#include <string_view>
#include <system_error>
#include <vector>

#include "vyn/sys/socket_addr.hpp"

namespace vyn::sys {

// The resolver's own failures (no such name, temporary failure, ...), with
// its texts.
const std::error_category& resolver_category();

// "host:port": the host a name, an IPv4 address or a bracketed IPv6 address,
// the port decimal and required. A text without a port, with an empty host or
// a port beyond 65535 is EINVAL; a name that does not resolve is an error of
// resolver_category(). The addresses come in the resolver's order, one per
// address.
std::expected<std::vector<SocketAddr>, std::error_code> resolve_host_port(std::string_view text);

}  // namespace vyn::sys
