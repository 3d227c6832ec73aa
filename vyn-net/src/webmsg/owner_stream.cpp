#include "vyn/net/webmsg/owner_stream.hpp"

#include <chrono>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vyn/net/webmsg/web_fetch.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::net::webmsg {

namespace {

bool ascii_case_equal_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

nlohmann::ordered_json owner_dial_address(const std::filesystem::path& home, std::string_view node) {
    const auto remembered = store::peer_addr_store_read(store::peer_addrs_path_in(home));
    if (auto address = store::peer_addrs_lookup(remembered, node)) return *address;
    const auto roster = store::roster_store_load_at(store::roster_path_in(home));
    for (const auto& member : roster.members)
        if (member.pubkey_hex == node && member.address && store::peer_addr_json_id(*member.address) == node)
            return *member.address;
    return nlohmann::ordered_json{{"id", std::string(node)}};
}

std::expected<OwnerStream, std::string> open_owner_stream(std::string_view broker_socket,
                                                          const std::filesystem::path& home, std::string_view node,
                                                          const WebRecord& first) {
    auto client = vyn::wire::broker_connect_with_reader(broker_socket, vyn::wire::now_unix_ms(), proto::limits::web_read_deadline,
                                                   /*quiet=*/true);
    if (!client) return std::unexpected(fmt::format("no daemon to proxy through: {}", client.error().text()));
    auto dialed = vyn::wire::broker_net_dial(*client, owner_dial_address(home, node));
    if (!dialed) return std::unexpected(fmt::format("dial failed: {}", dialed.error().text()));
    if (!ascii_case_equal_text(dialed->remote_id_hex, node))
        return std::unexpected(web_dialed_other_text(dialed->remote_id_hex));
    auto opened = vyn::wire::broker_net_stream_open(*client, dialed->conn_id);
    if (!opened) return std::unexpected(fmt::format("stream open failed: {}", opened.error().text()));
    // Subscribed before the request goes, so no answer can arrive unseen.
    if (auto sub = vyn::wire::broker_net_stream_subscribe(*client, opened->stream_id, 0); !sub)
        return std::unexpected(fmt::format("stream subscribe failed: {}", sub.error().text()));
    if (auto sent = vyn::wire::broker_net_stream_send(*client, opened->stream_id, wire::ndjson_encode_line(first),
                                                 std::nullopt, /*finish=*/true);
        !sent)
        return std::unexpected(fmt::format("request send failed: {}", sent.error().text()));
    return OwnerStream{std::move(*client), opened->stream_id};
}

ServeForResult request_serve_for(std::string_view broker_socket, const std::filesystem::path& home,
                                 std::string_view node, std::string_view path, std::string_view audience,
                                 std::uint64_t ttl_ms, std::optional<std::string> origin) {
    using Kind = ServeForResult::Kind;
    const ServeFor request{std::string(path), std::string(audience), ttl_ms, std::move(origin)};
    auto stream = open_owner_stream(broker_socket, home, node, request);
    if (!stream) return ServeForResult{Kind::Failed, std::nullopt, std::move(stream.error()), false};

    // Counted once: the whole exchange finishes within the deadline of the opening.
    const auto deadline = vyn::wire::broker_deadline_instant(stream->client);
    ServeForAsk ask(std::chrono::steady_clock::now(), proto::limits::web_read_deadline);
    for (;;) {
        auto event = vyn::wire::brain_event_loop(stream->client, deadline);
        if (!event)
            return ServeForResult{Kind::Unanswered, std::nullopt,
                                  fmt::format("the owner did not answer: {}", event.error().text()), false};
        // Ends of the stream and the broker's error replies settle nothing: only
        // the owner's answer, a failed read or the deadline do.
        const auto* data = std::get_if<vyn::wire::StreamDataMsg>(&*event);
        if (!data || data->stream_id != stream->stream_id) continue;
        if (const auto& settled = ask.on_data(data->bytes, std::chrono::steady_clock::now())) {
            ServeForResult result = *settled;
            if (result.kind == Kind::Unanswered) result.message = "the owner did not answer: deadline passed";
            return result;
        }
    }
}

}  // namespace vyn::net::webmsg
