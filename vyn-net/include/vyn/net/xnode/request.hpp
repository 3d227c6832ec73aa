#pragma once
// The requesting side of every cross-node operation. One pattern serves them
// all: through the caller's broker client, open one stream on the connection
// the daemon has dialed, write one JSON line and finish this side, subscribe,
// and read until the first reply line that decodes, the stream's end or the
// deadline. Only the stream's own data, end and the broker's "error" events
// count; events of other streams are read and dropped.
//
// Every chunk of the stream's data renews the deadline, except on the REST
// edge, which counts its deadline once. The clients that renew it need a
// client with a read deadline (a pump-mode client) and refuse any other.
//
//     auto dialed = wire::broker_net_dial(client, addr);
//     auto outcome = wan_send(client, Peer::of(*dialed), message);

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/answermsg/answermsg.hpp"
#include "vyn/net/forkmsg/forkmsg.hpp"
#include "vyn/net/knockmsg/knockmsg.hpp"
#include "vyn/net/presencemsg/presencemsg.hpp"
#include "vyn/net/redeemmsg/redeemmsg.hpp"
#include "vyn/net/rest/rest_record.hpp"
#include "vyn/net/wire/wanmsg.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/op_words.hpp"

namespace vyn::net::xnode {

// The peer as the daemon's dial reported it: the connection a stream opens on
// and the node id its handshake proved.
struct Peer {
    std::uint64_t conn_id = 0;
    std::string node_id;
    static Peer of(const vyn::wire::NetDialed& dialed) { return Peer{dialed.conn_id, dialed.remote_id_hex}; }
};

// ---- The message exchange -------------------------------------------------------

// Parked: a "spooled" answer that says the receiver's session took the
// message in part and stopped (never to be typed again): not delivered.
enum class WanOutcome { Delivered, Spooled, Duplicate, Refused, NoPerch, NoReply, TimedOut, Parked };
std::string_view wan_outcome_name(WanOutcome outcome);  // "Delivered", ...
// The five reply words to their outcomes, exactly; any other word is NoReply.
WanOutcome wan_outcome_parse(std::string_view word);
// Delivered, Spooled and Duplicate.
bool wan_outcome_is_success(WanOutcome outcome);

// One message to the peer. After a success, a message with a sending endpoint
// notes that endpoint's contact with the peer node, so that the peer's answer
// within the reply window counts as a reply.
std::expected<WanOutcome, vyn::wire::IoError> wan_send(vyn::wire::BrokerClient& client, const Peer& peer,
                                                       const net::wire::WanMessage& message);
// The same to the peer at `addr` in one daemon request: a dial that takes the
// live connection to the peer when there is one, the stream's open, the write
// and the subscription (a daemon that predates it is asked step by step).
// `dialled` once a connection to the peer was there, `peer` then what the
// dial reported (its node `node` when the daemon named none).
struct WanDialSend {
    std::expected<WanOutcome, vyn::wire::IoError> outcome = WanOutcome::NoReply;
    std::string parked;  // Parked: the receiver's reason
    // TimedOut: whether the peer's transport acknowledged the message and its
    // end (false: it went out and nothing there took it); none when the
    // daemon could not tell.
    std::optional<bool> acknowledged;
    Peer peer;
    bool dialled = false;
};
// `within`: what is left of the sender's bound, for the dial (a daemon that
// predates it takes its whole bound).
WanDialSend wan_dial_send(vyn::wire::BrokerClient& client, const proto::Json& addr,
                          const net::wire::WanMessage& message, std::string_view node,
                          std::optional<std::chrono::milliseconds> within = std::nullopt);
// The note after a send: only for a success and a non-empty `sender_proven`.
void wan_note_recent_outbound(const net::wire::WanMessage& message, std::string_view peer_node,
                              WanOutcome outcome, std::uint64_t now_ms);

// ---- Fork, knock, answer and redeem -----------------------------------------------

// The readings of the record families; a broker "error" comes back as the
// error, never as their Failed kind.
std::expected<net::wire::ForkReading, vyn::wire::IoError> fork_request(vyn::wire::BrokerClient& client,
                                                                       const Peer& peer,
                                                                       const net::wire::ForkRecord& record);

struct KnockRequestOutcome {
    enum class Kind { Queued, RateLimited, Degraded, Other, NoReply, TimedOut } kind = Kind::NoReply;
    std::string word;  // Other: the peer's word, unchanged
    bool operator==(const KnockRequestOutcome&) const = default;
};
std::expected<KnockRequestOutcome, vyn::wire::IoError> knock_request(vyn::wire::BrokerClient& client,
                                                                     const Peer& peer,
                                                                     const net::wire::KnockRecord& record);
std::expected<net::wire::AnswerReading, vyn::wire::IoError> answer_receipt_request(
    vyn::wire::BrokerClient& client, const Peer& peer, const net::wire::AnswerRecord& record);
std::expected<net::wire::RedeemReading, vyn::wire::IoError> redeem_request(
    vyn::wire::BrokerClient& client, const Peer& peer, const net::wire::RedeemRecord& record);

// ---- Presence ----------------------------------------------------------------------

enum class PresenceOutcome { Listening, Busy, Offline, Unknown, PeerSilent };
std::string_view presence_outcome_name(PresenceOutcome outcome);

// The exchange in five traced stages ("presence.carrier_admission" ...
// "presence.reply"); with stage tracing off it writes nothing.
std::expected<PresenceOutcome, vyn::wire::IoError> presence_probe(vyn::wire::BrokerClient& client,
                                                                  const Peer& peer,
                                                                  const net::wire::PresenceRecord& record);

// ---- The REST edge -----------------------------------------------------------------

// How long a REST wait runs on a client that has no read deadline of its own.
inline constexpr std::chrono::milliseconds rest_default_deadline{30'000};

// Edge, NoEdge, Failed or Unanswered (the stream ended without a reply, which
// is also what a refusal looks like). Silence until the deadline, which is
// counted once from the start, and every failed wait are errors.
std::expected<net::rest::RestReading, vyn::wire::IoError> rest_request(
    vyn::wire::BrokerClient& client, const Peer& peer, std::optional<vyn::wire::OpStamp> stamp,
    const net::rest::RestRequest& request);

// ---- Waits of the peer pump ---------------------------------------------------------

// A wait that ran out of time becomes "peer reply-read: no progress within
// budget — dropping peer ({})"; every other error passes unchanged.
vyn::wire::IoError reply_read_budget_error(vyn::wire::IoError error);

}  // namespace vyn::net::xnode
