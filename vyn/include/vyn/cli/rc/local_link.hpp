#pragma once
// The link of `vyn rc` to a session this node hosts: the attach is served in
// rc itself, on its own broker connection, with the admission and relaying a
// served stream gets. A key then crosses one connection to the session and its
// echo comes back the same way, instead of going through the loopback stream
// and the brain's attach worker and back.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "vyn/cli/rc/interactive_loop.hpp"
#include "vyn/net/attach/attach_record.hpp"

namespace vyn::cli::rc {

// Admits and subscribes `request` for `session` of `endpoint` on the client's
// connection; a refusal shows as the attach's end at the loop's first turn.
std::expected<std::unique_ptr<RcLink>, std::string> local_rc_link(wire::BrokerClient client,
                                                                  std::string endpoint, std::uint64_t session,
                                                                  const net::attach::Request& request);

}  // namespace vyn::cli::rc
