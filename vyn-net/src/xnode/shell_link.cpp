#include "vyn/net/xnode/shell_link.hpp"

#include <fmt/format.h>

#include <variant>

#include "vyn/net/wire/ndjson.hpp"
#include "vyn/policy/access/admission.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::net::xnode {

namespace {

namespace vw = vyn::wire;
namespace sl = vyn::net::shelllink;
using vw::IoError;

std::expected<void, IoError> shell_link_finish(vw::BrokerClient& c, std::uint64_t stream_id,
                                               std::string_view bytes) {
    auto sent = vw::broker_net_stream_send(c, stream_id, bytes, std::nullopt, /*finish=*/true);
    if (!sent) return std::unexpected(sent.error());
    return {};
}

std::optional<vw::Deadline> shell_link_read_deadline(const vw::BrokerClient& c) {
    if (!c.is_split()) return std::nullopt;
    return std::chrono::steady_clock::now() + c.read_deadline.value_or(shell_link_default_deadline);
}

std::expected<LinkServeOutcome, IoError> shell_link_answer_one(vw::BrokerClient& c, std::uint64_t stream_id,
                                                               std::string_view peer_node,
                                                               const sl::ShellLinkRequest& request,
                                                               const LinkDispatch& dispatch) {
    // A name that cannot be an endpoint never reaches the access store's paths.
    const bool names_pass = sl::shell_link_names_pass(request.owner, request.shell_ref);
    if (names_pass) {
        const auto admitted =
            policy::access::access_admit_surface(request.owner, peer_node, "SHELL_LINK", /*reply=*/false);
        if (admitted == policy::access::InboundAdmission::Refused) {
            if (auto sent = shell_link_finish(c, stream_id, {}); !sent) return std::unexpected(sent.error());
            return LinkServeOutcome{LinkServeOutcome::Kind::Refused, {}};
        }
    }
    std::pair<LinkServeOutcome, sl::ShellLinkReply> answered;
    if (!names_pass)
        answered = {LinkServeOutcome{LinkServeOutcome::Kind::Failed, "no shell"}, sl::ShellLinkReply{"no_shell", ""}};
    else if (dispatch)
        answered = dispatch(request);
    else
        answered = {LinkServeOutcome{LinkServeOutcome::Kind::Failed, "shell links are not served here"},
                    sl::ShellLinkReply{"fail", "shell links are not served here"}};
    if (auto sent =
            shell_link_finish(c, stream_id, net::wire::ndjson_encode_line(sl::ShellLinkRecord{answered.second}));
        !sent)
        return std::unexpected(sent.error());
    return answered.first;
}

}  // namespace

std::string link_serve_outcome_debug(const LinkServeOutcome& outcome) {
    switch (outcome.kind) {
        case LinkServeOutcome::Kind::Refused:
            return "Refused";
        case LinkServeOutcome::Kind::Ok:
            return fmt::format("Ok({})", proto::string_debug_form(outcome.text));
        case LinkServeOutcome::Kind::Failed:
            return fmt::format("Failed({})", proto::string_debug_form(outcome.text));
        case LinkServeOutcome::Kind::BadRequest:
            break;
    }
    return fmt::format("BadRequest({})", proto::string_debug_form(outcome.text));
}

std::expected<LinkServeOutcome, IoError> shell_link_serve(vw::BrokerClient& client, std::uint64_t stream_id,
                                                          std::string_view peer_node,
                                                          const LinkDispatch& dispatch) {
    if (auto sub = vw::broker_net_stream_subscribe(client, stream_id, 0); !sub)
        return std::unexpected(sub.error());
    net::wire::NdjsonDecoder<sl::ShellLinkRecord> decoder;
    for (;;) {
        auto msg = vw::brain_event_loop(client, shell_link_read_deadline(client));
        if (!msg) return std::unexpected(msg.error());
        if (auto* error = std::get_if<vw::ErrorEvent>(&*msg))
            return std::unexpected(IoError{IoError::Kind::Other, error->message, {}});
        if (auto* end = std::get_if<vw::NetStreamEof>(&*msg); end && end->stream_id == stream_id) {
            if (auto sent = shell_link_finish(client, stream_id, {}); !sent) return std::unexpected(sent.error());
            return LinkServeOutcome{LinkServeOutcome::Kind::BadRequest, "stream ended before a request"};
        }
        auto* data = std::get_if<vw::StreamDataMsg>(&*msg);
        if (!data || data->stream_id != stream_id) continue;
        for (auto& record : net::wire::ndjson_decode_batch(decoder, data->bytes)) {
            if (auto* request = std::get_if<sl::ShellLinkRequest>(&record))
                return shell_link_answer_one(client, stream_id, peer_node, *request, dispatch);
        }
    }
}

std::expected<LinkClientOutcome, IoError> shell_link_request(vw::BrokerClient& client, const Peer& peer,
                                                             const sl::ShellLinkRequest& request,
                                                             std::optional<vw::OpStamp> stamp) {
    // A client that cannot bound its reads could hold its caller for ever on a
    // silent peer; one with a reader but no deadline of its own waits 30 s.
    if (!client.is_split()) {
        if (auto ok = vw::require_pump_brain(client, "a cross-node shell link request"); !ok)
            return std::unexpected(ok.error());
    }
    auto opened = vw::broker_net_stream_open(client, peer.conn_id, stamp);
    if (!opened) return std::unexpected(opened.error());
    const auto stream_id = opened->stream_id;
    if (auto sent = shell_link_finish(client, stream_id,
                                      net::wire::ndjson_encode_line(sl::ShellLinkRecord{request}));
        !sent)
        return std::unexpected(sent.error());
    if (auto sub = vw::broker_net_stream_subscribe(client, stream_id, 0); !sub)
        return std::unexpected(sub.error());

    auto wait = sl::shell_link_reply_wait(std::chrono::steady_clock::now(),
                                          client.read_deadline.value_or(shell_link_default_deadline));
    for (;;) {
        auto msg = vw::brain_event_loop(client, wait.deadline());
        const auto now = std::chrono::steady_clock::now();
        if (!msg) {
            if (msg.error().kind != IoError::Kind::TimedOut) return std::unexpected(msg.error());
            wait.on_clock(std::max(now, wait.deadline()));
        } else if (auto* error = std::get_if<vw::ErrorEvent>(&*msg)) {
            return std::unexpected(IoError{IoError::Kind::Other, error->message, {}});
        } else if (auto* data = std::get_if<vw::StreamDataMsg>(&*msg); data && data->stream_id == stream_id) {
            wait.on_data(data->bytes, now);
        } else if (auto* end = std::get_if<vw::NetStreamEof>(&*msg); end && end->stream_id == stream_id) {
            wait.on_end(now);
        } else {
            wait.on_clock(now);
        }
        if (!wait.settled()) continue;
        auto reading = sl::shell_link_reading(*wait.result());
        switch (reading.kind) {
            case sl::ShellLinkReading::Kind::Done:
                return LinkClientOutcome{LinkClientOutcome::Kind::Ok, std::move(reading.text)};
            case sl::ShellLinkReading::Kind::NoShell:
                return LinkClientOutcome{LinkClientOutcome::Kind::NoShell, {}};
            case sl::ShellLinkReading::Kind::Failed:
                return LinkClientOutcome{LinkClientOutcome::Kind::Failed, std::move(reading.text)};
            case sl::ShellLinkReading::Kind::Unanswered:
                return LinkClientOutcome{LinkClientOutcome::Kind::NoReply, {}};
            case sl::ShellLinkReading::Kind::TimedOut:
                return std::unexpected(IoError::timed_out("shell link reply: no reply within the read deadline"));
            case sl::ShellLinkReading::Kind::StreamFailed:
                return std::unexpected(IoError{IoError::Kind::Other, std::move(reading.text), {}});
        }
    }
}

}  // namespace vyn::net::xnode
