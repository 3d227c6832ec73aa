#pragma once
// The requesting side of a cross-node digest pull: ask a peer for the
// transcript digest of one of its endpoints. The digest service and its link
// are not part of this build, so the request answers that and opens nothing;
// a caller reports it as its failure, never as a digest.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vyn/net/digestpull/snapshot_payload.hpp"
#include "vyn/net/xnode/request.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/io_error.hpp"

namespace vyn::net::xnode {

inline constexpr std::string_view digest_pull_not_built = "digest pull requests are not part of this build";

// Fails with `digest_pull_not_built`, before any stream is opened.
std::expected<digestpull::DigestPullReading, vyn::wire::IoError> digest_pull_request(
    vyn::wire::BrokerClient& client, const Peer& peer, std::string_view endpoint,
    std::optional<std::uint64_t> window_turns, std::string_view op_id, std::optional<vyn::wire::OpStamp> stamp);

}  // namespace vyn::net::xnode
