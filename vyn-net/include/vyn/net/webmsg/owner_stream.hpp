#pragma once
// The asking node's road to an owning node for both web exchanges: where to
// dial it, the stream set-up shared by the fetch and the serve-for (a broker
// connection of its own, the dial, the stream, the subscription, the one
// request line sent with this side finished), and the serve-for itself, which
// asks the owner to publish one of its local paths for an endpoint of ours.
//
//     auto result = request_serve_for(broker_socket, home, owner_node, "/srv/a.txt", "bob",
//                                     86'400'000, msg_id);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vyn/net/webmsg/serve_for_ask.hpp"
#include "vyn/net/webmsg/web_records.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::net::webmsg {

// The dial address of `node`: its remembered address in peer-addrs.json
// (none for a suspect node or one whose "id" differs), else the first roster
// member of that key whose address names it, else {"id": node}.
nlohmann::ordered_json owner_dial_address(const std::filesystem::path& home, std::string_view node);

struct OwnerStream {
    vyn::wire::BrokerClient client;
    std::uint64_t stream_id = 0;
};

// The broker connection (20 s read deadline) and the stream to `node`, with
// `first` already sent and this side finished. The failures, in the order
// they can come: "no daemon to proxy through: <e>", "dial failed: <e>", "the
// dialed node is <id> rather than the member the label names", "stream open
// failed: <e>", "stream subscribe failed: <e>", "request send failed: <e>".
std::expected<OwnerStream, std::string> open_owner_stream(std::string_view broker_socket,
                                                          const std::filesystem::path& home, std::string_view node,
                                                          const WebRecord& first);

// One serve-for, its deadline counted once from the stream's opening: the
// owner's ServeForReply (Served) or WebErr (OwnerError); a connection or
// stream failure, or another record kind, is Failed with its text; a read that
// fails or runs out of time is Unanswered, "the owner did not answer: <e>".
ServeForResult request_serve_for(std::string_view broker_socket, const std::filesystem::path& home,
                                 std::string_view node, std::string_view path, std::string_view audience,
                                 std::uint64_t ttl_ms, std::optional<std::string> origin);

}  // namespace vyn::net::webmsg
