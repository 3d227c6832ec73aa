#include "vyn/net/xnode/serve_probe.hpp"

#include <fmt/format.h>

#include <variant>

#include "vyn/net/serveprobe/serve_probe_record.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/attachment_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::net::xnode {

namespace {

namespace vw = vyn::wire;
using vw::IoError;

std::expected<void, IoError> probe_send(vw::BrokerClient& c, std::uint64_t stream_id, std::string_view bytes) {
    auto sent = vw::broker_net_stream_send(c, stream_id, bytes, std::nullopt, /*finish=*/true);
    if (!sent) return std::unexpected(sent.error());
    return {};
}

IoError broker_error(const vw::ErrorEvent& error) {
    return IoError{IoError::Kind::Other, error.message, {}};
}

}  // namespace

std::string serve_probe_outcome_debug(const ServeProbeOutcome& outcome) {
    if (outcome.kind == ServeProbeOutcome::Kind::BadRequest)
        return fmt::format("BadRequest({})", proto::string_debug_form(outcome.text));
    return fmt::format("Answered {{ subnet: {}, serving: {} }}", proto::string_debug_form(outcome.subnet),
                       outcome.serving);
}

bool subnet_is_served_in(const std::filesystem::path& home, std::string_view subnet) {
    const auto subnets = store::subnet_store_read(store::subnet_path_in(home));
    const auto attachment = store::attachment_store_load_at(store::attachment_store_path_in(home));
    return serveprobe::serve_probe_serving(subnets, attachment, subnet);
}

bool subnet_is_served(std::string_view subnet) {
    auto home = store::home_dir();
    if (!home) return false;
    return subnet_is_served_in(*home, subnet);
}

std::expected<ServeProbeOutcome, IoError> serve_probe_serve(vw::BrokerClient& client, std::uint64_t stream_id,
                                                            const std::filesystem::path& home) {
    if (auto sub = vw::broker_net_stream_subscribe(client, stream_id, 0); !sub) return std::unexpected(sub.error());
    net::wire::NdjsonDecoder<serveprobe::ServeProbeRecord> decoder;
    for (;;) {
        auto msg = vw::brain_event_loop(client, vw::broker_deadline_instant(client));
        if (!msg) return std::unexpected(msg.error());
        if (auto* error = std::get_if<vw::ErrorEvent>(&*msg)) return std::unexpected(broker_error(*error));
        if (auto* end = std::get_if<vw::NetStreamEof>(&*msg); end && end->stream_id == stream_id) {
            if (auto sent = probe_send(client, stream_id, {}); !sent) return std::unexpected(sent.error());
            return ServeProbeOutcome{ServeProbeOutcome::Kind::BadRequest, {}, false, "stream ended before a request"};
        }
        auto* data = std::get_if<vw::StreamDataMsg>(&*msg);
        if (!data || data->stream_id != stream_id) continue;
        for (auto& record : net::wire::ndjson_decode_batch(decoder, data->bytes)) {
            auto* request = std::get_if<serveprobe::ServeProbeRequest>(&record);
            if (!request) continue;
            const bool serving = subnet_is_served_in(home, request->serve_probe);
            const std::string line =
                net::wire::ndjson_encode_line(serveprobe::ServeProbeRecord(serveprobe::ServeProbeReply{serving}));
            if (auto sent = probe_send(client, stream_id, line); !sent) return std::unexpected(sent.error());
            return ServeProbeOutcome{ServeProbeOutcome::Kind::Answered, std::move(request->serve_probe), serving, {}};
        }
    }
}

std::expected<bool, IoError> serve_probe_ask(vw::BrokerClient& client, std::uint64_t conn_id,
                                             std::string_view subnet) {
    auto opened = vw::broker_net_stream_open(client, conn_id);
    if (!opened) return std::unexpected(opened.error());
    const std::uint64_t stream_id = opened->stream_id;
    const std::string line = net::wire::ndjson_encode_line(
        serveprobe::ServeProbeRecord(serveprobe::ServeProbeRequest{std::string(subnet)}));
    if (auto sent = probe_send(client, stream_id, line); !sent) return std::unexpected(sent.error());
    if (auto sub = vw::broker_net_stream_subscribe(client, stream_id, 0); !sub) return std::unexpected(sub.error());
    net::wire::NdjsonDecoder<serveprobe::ServeProbeRecord> decoder;
    for (;;) {
        auto msg = vw::brain_event_loop(client, vw::broker_deadline_instant(client));
        if (!msg) return std::unexpected(msg.error());
        if (auto* error = std::get_if<vw::ErrorEvent>(&*msg)) return std::unexpected(broker_error(*error));
        if (auto* end = std::get_if<vw::NetStreamEof>(&*msg); end && end->stream_id == stream_id) return false;
        auto* data = std::get_if<vw::StreamDataMsg>(&*msg);
        if (!data || data->stream_id != stream_id) continue;
        for (auto& record : net::wire::ndjson_decode_batch(decoder, data->bytes))
            if (auto* reply = std::get_if<serveprobe::ServeProbeReply>(&record)) return reply->serving;
    }
}

}  // namespace vyn::net::xnode
