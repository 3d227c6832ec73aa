#pragma once
// Shell links between nodes: one request per stream. The serving side reads
// the first request (reply records and malformed lines before it are
// skipped), admits it on "SHELL_LINK" for the owner, hands it to the shell
// operations and answers one reply line with its side finished; a refusal
// closes the stream with no line. The requesting side writes its one request,
// finishes its side and waits for the first reply.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/net/shelllink/shell_link_record.hpp"
#include "vyn/net/xnode/request.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::net::xnode {

struct LinkServeOutcome {
    enum class Kind { Refused, Ok, Failed, BadRequest } kind = Kind::BadRequest;
    std::string text;
    bool operator==(const LinkServeOutcome&) const = default;
};
std::string link_serve_outcome_debug(const LinkServeOutcome& outcome);  // "Ok(\"already online\")"

// The shell operations behind an admitted request: the outcome and the reply.
using LinkDispatch = std::function<std::pair<LinkServeOutcome, net::shelllink::ShellLinkReply>(
    const net::shelllink::ShellLinkRequest&)>;

// The admitted node is the stream's handshake id, never a record's claim.
// A failed subscribe, wait (the deadline included), send or a broker "error"
// is an error.
std::expected<LinkServeOutcome, vyn::wire::IoError> shell_link_serve(vyn::wire::BrokerClient& client,
                                                                     std::uint64_t stream_id,
                                                                     std::string_view peer_node,
                                                                     const LinkDispatch& dispatch);

struct LinkClientOutcome {
    enum class Kind { Ok, NoShell, Failed, NoReply } kind = Kind::NoReply;
    std::string detail;  // Ok, Failed
    bool operator==(const LinkClientOutcome&) const = default;
};

// How long the wait for the reply runs on a client without a read deadline.
inline constexpr std::chrono::milliseconds shell_link_default_deadline{30'000};

// Silence until the deadline (counted once) is an error, never an endless wait.
std::expected<LinkClientOutcome, vyn::wire::IoError> shell_link_request(
    vyn::wire::BrokerClient& client, const Peer& peer, const net::shelllink::ShellLinkRequest& request,
    std::optional<vyn::wire::OpStamp> stamp = std::nullopt);

}  // namespace vyn::net::xnode
