#pragma once
// The serving side of the REST edge: another node asks to suspend or wake an
// endpoint of this node. Run by the brain's dispatch worker on a Rest stream
// with the worker's broker client: it reads the first request (reply records
// before it are skipped), admits it on "SUSPEND" or "WAKE", runs the rest
// transition and answers one reply line with its side finished. A refusal is
// answered with the end of the stream only, no line.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/net/rest/rest_record.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::net::xnode {

struct RestShift {
    net::rest::RestState from = net::rest::RestState::Active;
    net::rest::RestState to = net::rest::RestState::Active;
};
// The endpoint lifecycle's rest transition, with whatever of the daemon's
// configuration the caller read for this stream: no shift when the endpoint
// already is where the event leads, or the transition's failure text.
using RestTransition = std::function<std::expected<std::optional<RestShift>, std::string>(
    std::string_view endpoint, net::rest::RestEvent event)>;

struct RestEdgeOutcome {
    enum class Kind { Refused, Edge, NoEdge, Failed, BadRequest } kind = Kind::BadRequest;
    std::string text;  // Edge: the detail; Failed: the error; BadRequest: why
    bool operator==(const RestEdgeOutcome&) const = default;
};
std::string rest_edge_outcome_debug(const RestEdgeOutcome& outcome);  // "NoEdge", "Edge(\"Dormant->Active\")"

// "WAKE" for wake, "SUSPEND" for suspend.
std::string_view rest_event_surface(net::rest::RestEvent event);

// The wait for the request is counted once from the start: the client's read
// deadline, or 30 s on a client with a reader but none of its own. A failed
// wait (the deadline included), a broker "error" and a failed send are errors.
std::expected<RestEdgeOutcome, vyn::wire::IoError> rest_serve(vyn::wire::BrokerClient& client,
                                                              std::uint64_t stream_id,
                                                              std::string_view peer_node,
                                                              const RestTransition& transition);

}  // namespace vyn::net::xnode
