#include "vyn/net/xnode/rest_serve.hpp"

#include <fmt/format.h>

#include <variant>

#include "vyn/net/wire/ndjson.hpp"
#include "vyn/net/xnode/request.hpp"
#include "vyn/policy/access/admission.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::net::xnode {

namespace {

namespace vw = vyn::wire;
using vw::IoError;
using RestOutcomeKind = RestEdgeOutcome::Kind;

std::expected<void, IoError> send_and_finish(vw::BrokerClient& c, std::uint64_t stream_id,
                                             std::string_view bytes) {
    auto sent = vw::broker_net_stream_send(c, stream_id, bytes, std::nullopt, /*finish=*/true);
    if (!sent) return std::unexpected(sent.error());
    return {};
}

std::expected<RestEdgeOutcome, IoError> answer(vw::BrokerClient& c, std::uint64_t stream_id,
                                               const net::rest::RestReply& reply, RestEdgeOutcome outcome) {
    if (auto sent =
            send_and_finish(c, stream_id, net::wire::ndjson_encode_line(net::rest::RestRecord{reply}));
        !sent)
        return std::unexpected(sent.error());
    return outcome;
}

// The one request of the stream, served.
std::expected<RestEdgeOutcome, IoError> serve_request(vw::BrokerClient& c, std::uint64_t stream_id,
                                                      std::string_view peer_node,
                                                      const net::rest::RestRequest& request,
                                                      const RestTransition& transition) {
    auto checked = net::rest::rest_check(request);
    // No admission is asked for a request that cannot be carried out.
    if (!checked)
        return answer(c, stream_id, checked.error().reply,
                      {RestOutcomeKind::BadRequest, checked.error().local_error});
    const auto admitted = policy::access::access_admit_surface(
        checked->endpoint, peer_node, rest_event_surface(checked->event), /*reply=*/false);
    if (admitted == policy::access::InboundAdmission::Refused) {
        if (auto sent = send_and_finish(c, stream_id, {}); !sent) return std::unexpected(sent.error());
        return RestEdgeOutcome{RestOutcomeKind::Refused, {}};
    }
    auto shifted = transition ? transition(checked->endpoint, checked->event)
                              : std::expected<std::optional<RestShift>, std::string>(std::unexpected(
                                    std::string("the endpoint lifecycle is not reachable here")));
    if (!shifted)
        return answer(c, stream_id, net::rest::rest_fail_reply(shifted.error()),
                      {RestOutcomeKind::Failed, shifted.error()});
    if (!*shifted || (*shifted)->from == (*shifted)->to)
        return answer(c, stream_id, net::rest::RestReply{"no_edge", ""}, {RestOutcomeKind::NoEdge, {}});
    auto reply = net::rest::rest_transition_reply((*shifted)->from, (*shifted)->to);
    return answer(c, stream_id, reply, {RestOutcomeKind::Edge, reply.detail});
}

}  // namespace

std::string rest_edge_outcome_debug(const RestEdgeOutcome& outcome) {
    switch (outcome.kind) {
        case RestOutcomeKind::Refused:
            return "Refused";
        case RestOutcomeKind::NoEdge:
            return "NoEdge";
        case RestOutcomeKind::Edge:
            return fmt::format("Edge({})", proto::string_debug_form(outcome.text));
        case RestOutcomeKind::Failed:
            return fmt::format("Failed({})", proto::string_debug_form(outcome.text));
        case RestOutcomeKind::BadRequest:
            return fmt::format("BadRequest({})", proto::string_debug_form(outcome.text));
    }
    return "BadRequest";
}

std::string_view rest_event_surface(net::rest::RestEvent event) {
    return event == net::rest::RestEvent::Wake ? "WAKE" : "SUSPEND";
}

std::expected<RestEdgeOutcome, IoError> rest_serve(vw::BrokerClient& client, std::uint64_t stream_id,
                                                   std::string_view peer_node,
                                                   const RestTransition& transition) {
    if (auto sub = vw::broker_net_stream_subscribe(client, stream_id, 0); !sub)
        return std::unexpected(sub.error());
    std::optional<vw::Deadline> deadline;
    if (client.is_split())
        deadline = std::chrono::steady_clock::now() + client.read_deadline.value_or(rest_default_deadline);
    net::wire::NdjsonDecoder<net::rest::RestRecord> decoder;
    for (;;) {
        auto msg = vw::brain_event_loop(client, deadline);
        if (!msg) return std::unexpected(msg.error());
        if (auto* error = std::get_if<vw::ErrorEvent>(&*msg))
            return std::unexpected(IoError{IoError::Kind::Other, error->message, {}});
        if (auto* end = std::get_if<vw::NetStreamEof>(&*msg); end && end->stream_id == stream_id) {
            if (auto sent = send_and_finish(client, stream_id, {}); !sent)
                return std::unexpected(sent.error());
            return RestEdgeOutcome{RestOutcomeKind::BadRequest, "stream ended before a request"};
        }
        auto* data = std::get_if<vw::StreamDataMsg>(&*msg);
        if (!data || data->stream_id != stream_id) continue;
        for (auto& record : net::wire::ndjson_decode_batch(decoder, data->bytes)) {
            if (auto* request = std::get_if<net::rest::RestRequest>(&record))
                return serve_request(client, stream_id, peer_node, *request, transition);
        }
    }
}

}  // namespace vyn::net::xnode
