/*
 * Defines digest_pull_request as a body that opens no stream: it discards its arguments and
 * returns an error of kind Other whose text is digest_pull_not_built.
 */
#include "vyn/net/xnode/digest_pull_client.hpp"

#include <string>

namespace vyn::net::xnode {

std::expected<digestpull::DigestPullReading, vyn::wire::IoError> digest_pull_request(
    vyn::wire::BrokerClient& client, const Peer& peer, std::string_view endpoint,
    std::optional<std::uint64_t> window_turns, std::string_view op_id, std::optional<vyn::wire::OpStamp> stamp) {
    (void)client, (void)peer, (void)endpoint, (void)window_turns, (void)op_id, (void)stamp;
    return std::unexpected(
        vyn::wire::IoError{vyn::wire::IoError::Kind::Other, std::string(digest_pull_not_built), {}});
}

}  // namespace vyn::net::xnode
