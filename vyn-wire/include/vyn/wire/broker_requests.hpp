#pragma once
// One sender per request of the broker socket. Each builds its record, sends it
// and, where the request has a reply, waits for it on the client's stream:
// typed waits go through the event loop (numbering rules apply, other messages
// are discarded), raw waits compare kind words themselves. One request is
// outstanding per client, so an "error" that arrives during a wait is that
// request's refusal: by default a failure (Other) carrying the broker's text.
//
//     auto spawned = broker_spawn(client, req);      // the session becomes active
//     broker_input(client, "ls\r", OpStamp{7, Minter::Cli});

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/proto/version.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/endpoint_input_records.hpp"
#include "vyn/wire/input_path_records.hpp"
#include "vyn/wire/input_report_records.hpp"
#include "vyn/wire/op_words.hpp"
#include "vyn/wire/session_list_records.hpp"

namespace vyn::wire {

// The version this program announces to the broker as its coordinator image.
inline constexpr std::string_view coordinator_version = proto::product_version;

// ---- Network ---------------------------------------------------------------------

std::expected<NetStatusReply, IoError> broker_net_status(BrokerClient& c);
// "net-status" and "sessions" written together in one write and read back in that order,
// one round trip instead of two; the session list is not looked at.
std::expected<NetStatusReply, IoError> broker_net_status_then_sessions(BrokerClient& c);
// The same pair, read up to the status answer only: the listing's answer, which the
// broker may write apart once it restamped the records, stays owed until
// broker_sessions_owed_take reads it, so a poller does not wake a second time for it.
std::expected<NetStatusReply, IoError> broker_net_status_sessions_owed(BrokerClient& c);
// Reads the owed answer of a "sessions" request; a refusal of the listing is no failure.
std::expected<void, IoError> broker_sessions_owed_take(BrokerClient& c);
// The same pair written with both answers left owed: the status answer for
// broker_owed_answer_take, then the listing's for broker_sessions_owed_take.
std::expected<void, IoError> broker_net_status_sessions_submit(BrokerClient& c);
// Reads up to the owed answer of kind `answer_word` without decoding its record:
// that it came is all a poller needs of it. An "error" in its place is the
// broker's refusal (Other, with its text).
std::expected<void, IoError> broker_owed_answer_take(BrokerClient& c, std::string_view answer_word);
std::expected<std::vector<NetStreamInfo>, IoError> broker_net_streams(BrokerClient& c);
// The list once the host's inbound stream activity passed `after`, or after `wait_ms`.
std::expected<NetStreamsReply, IoError> broker_net_streams_wait(BrokerClient& c, std::uint64_t after,
                                                                std::uint64_t wait_ms);
std::expected<NetDialed, IoError> broker_net_dial(BrokerClient& c, const Json& addr,
                                                  std::optional<OpStamp> stamp = {});
// A dial on the host's own threads, answered at once: always a new connection,
// whose exchange carries this node's roster rows and tombstones to the peer
// (how a revocation is pushed to a peer already connected).
std::expected<void, IoError> broker_net_dial_submit(BrokerClient& c, const Json& addr);
// The same for a caller that learns of connections only from presence events
// (the peer pump): a dial still out to the peer, or a live connection to it,
// stands for the new one and is told as "connected". A broker that predates
// it dials afresh.
std::expected<void, IoError> broker_net_dial_submit_joining(BrokerClient& c, const Json& addr);
// A dial that the live connection to the peer heard from last may answer.
std::expected<NetDialed, IoError> broker_net_dial_reusing(BrokerClient& c, const Json& addr);
// The same, which also opens a stream on the connection, writes `bytes` on it
// with this side finished and subscribes this client to it, all in one
// request (see NetDialReq::send_b64). A broker that predates it answers the
// dial alone: no stream_id and no stream_error. `within`: what is left of the
// asker's bound (NetDialReq::within_ms).
std::expected<NetDialed, IoError> broker_net_dial_send(BrokerClient& c, const Json& addr, std::string_view bytes,
                                                       std::optional<std::chrono::milliseconds> within = std::nullopt);
std::expected<NetDialed, IoError> broker_net_dial_loopback(BrokerClient& c);
std::expected<NetStreamOpened, IoError> broker_net_stream_open(BrokerClient& c, std::uint64_t conn_id,
                                                               std::optional<OpStamp> stamp = {});
std::expected<NetStreamOpened, IoError> broker_net_stream_open_with_lifetime(BrokerClient& c,
                                                                             std::uint64_t conn_id,
                                                                             std::optional<OpStamp> stamp,
                                                                             StreamLifetime lifetime);
// The stream's opener bytes; none while the broker has not pinned one.
std::expected<std::optional<std::string>, IoError> broker_net_stream_opener(BrokerClient& c,
                                                                            std::uint64_t stream_id);
// Whether the peer's transport acknowledged all this side wrote on the
// stream and its end; none when the host cannot tell. A broker that predates
// the question answers an error.
std::expected<std::optional<bool>, IoError> broker_net_stream_acked(BrokerClient& c, std::uint64_t stream_id);
// Without a stamp nothing is read back: the result is empty (no reply awaited).
std::expected<std::optional<NetSent>, IoError> broker_net_stream_send(BrokerClient& c,
                                                                      std::uint64_t stream_id,
                                                                      std::string_view bytes,
                                                                      std::optional<OpStamp> stamp,
                                                                      bool finish);
std::expected<void, IoError> broker_net_stream_subscribe(BrokerClient& c, std::uint64_t stream_id,
                                                         std::uint64_t from_seq);
std::expected<bool, IoError> broker_net_stream_unsubscribe(BrokerClient& c, std::uint64_t stream_id);
// Retires a stream and removes it from the broker's table: the stream's two
// directions end with it, so the peer's count of open streams goes down.
std::expected<bool, IoError> broker_net_stream_retire(BrokerClient& c, std::uint64_t stream_id);
// Retires a stream but keeps its entry (and the stream) in the broker's table.
std::expected<bool, IoError> broker_net_stream_retire_nonterminal(BrokerClient& c, std::uint64_t stream_id);
std::expected<void, IoError> broker_net_presence_subscribe(BrokerClient& c);
// Pump-mode clients only ("reactor diagnostics").
std::expected<Json, IoError> broker_net_reactor_diag(BrokerClient& c);

// ---- Sessions --------------------------------------------------------------------

std::expected<std::vector<SessionInfo>, IoError> broker_sessions(BrokerClient& c);
// The whole reply, the endpoints still being brought up included.
std::expected<SessionsReply, IoError> broker_sessions_reply(BrokerClient& c);
// The session of one endpoint, asked of the broker alone (none when it hosts
// no session for it).
std::expected<std::optional<SessionInfo>, IoError> broker_session_of(BrokerClient& c,
                                                                     std::string_view endpoint);
// Lists the sessions and tracks output per session from each one's resume point.
std::expected<std::vector<std::uint64_t>, IoError> broker_adopt_sessions(BrokerClient& c);
// The spawned session becomes the client's active session.
std::expected<Spawned, IoError> broker_spawn(BrokerClient& c, const SpawnReq& req);
std::expected<std::variant<Spawned, SpawnConflict>, IoError> broker_spawn_fresh(BrokerClient& c,
                                                                                const SpawnReq& req);
std::expected<void, IoError> broker_subscribe(BrokerClient& c, const SubscribeReq& req);
std::expected<void, IoError> broker_subscribe_as(BrokerClient& c, const SubscribeReq& req);
std::expected<void, IoError> broker_subscribe_viewer(BrokerClient& c, std::uint64_t session_id,
                                                     std::uint64_t from_seq, std::optional<std::string> by);
std::expected<void, IoError> broker_subscribe_tail(BrokerClient& c, std::uint64_t session_id,
                                                   std::optional<std::string> by);
std::expected<void, IoError> broker_subscribe_control(BrokerClient& c, std::uint64_t session_id,
                                                      std::uint64_t from_seq);
std::expected<void, IoError> broker_unsubscribe(BrokerClient& c, std::uint64_t session_id,
                                                std::optional<std::uint64_t> gen);
// The same, followed in one write by a request the broker answers (its image),
// whose answer is awaited until `until`: the broker serves a connection's
// requests in order, so that answer says the detach is done, the endpoint's
// record restamped with it. What comes before the answer is passed over; an
// "error" in its place settles it too (a refusal of the image is still an answer).
// A descriptor the client watches (broker_wake_on_readable) that is readable
// ends the wait early, as it ends any read: a caller that leaves stops watching first.
std::expected<void, IoError> broker_unsubscribe_settled(BrokerClient& c, std::uint64_t session_id,
                                                        std::optional<std::uint64_t> gen, Deadline until);
// Input to the active session ("no active session" otherwise, nothing sent);
// with `ack` the broker answers "applied" for a stamped input.
std::expected<void, IoError> broker_input(BrokerClient& c, std::string_view bytes,
                                          std::optional<OpStamp> stamp);
std::expected<void, IoError> broker_input_no_ack(BrokerClient& c, std::string_view bytes,
                                                 std::optional<OpStamp> stamp);
std::expected<void, IoError> broker_resize(BrokerClient& c, std::uint16_t rows, std::uint16_t cols);
std::expected<void, IoError> broker_session_teardown(BrokerClient& c, std::optional<std::uint64_t> session_id,
                                                     std::optional<std::string> endpoint);
std::expected<EndpointInjected, IoError> broker_endpoint_input(BrokerClient& c, std::string_view endpoint,
                                                               std::string_view text, bool native,
                                                               std::optional<std::int64_t> spool_row = std::nullopt);
// The same request in its two halves, for a caller that must know when its
// message has left it: the request written whole, then the answer awaited.
std::expected<void, IoError> broker_endpoint_input_send(BrokerClient& c, std::string_view endpoint,
                                                        std::string_view text, bool native,
                                                        std::optional<std::int64_t> spool_row = std::nullopt);
std::expected<EndpointInjected, IoError> broker_endpoint_input_answer(BrokerClient& c);
std::expected<UserInputReported, IoError> broker_user_input_report(BrokerClient& c,
                                                                   const UserInputReport& report);
// A record that cannot be written (invalid UTF-8 text) fails here, nothing sent.
std::expected<void, IoError> broker_user_input_paths_reply(BrokerClient& c, const InputPathReply& reply);
std::expected<bool, IoError> broker_brain_restart(BrokerClient& c);

// ---- Pairing, seals, bring-up ------------------------------------------------------

std::expected<PairJoinReply, IoError> broker_pair_join(BrokerClient& c, std::string_view subnet,
                                                       std::optional<Json> responder_addr,
                                                       std::string_view code);
std::expected<std::variant<PairJoinReply, MetMember>, IoError> broker_pair_meet(BrokerClient& c,
                                                                                std::string_view subnet,
                                                                                bool verbose);
std::expected<PairJoinReply, IoError> broker_pair_code_submit(BrokerClient& c, std::string_view code,
                                                              std::uint64_t session_id);
std::expected<SealCeremonyReply, IoError> broker_seal_ceremony(BrokerClient& c, std::string_view endpoint,
                                                               std::string_view subnet,
                                                               std::string_view content,
                                                               std::optional<std::string> destination);
std::expected<SealCeremonyReply, IoError> broker_seal_enroll(BrokerClient& c, const SealEnrollReq& req);
std::expected<void, IoError> broker_seal_ceremony_code(BrokerClient& c, const SealCeremonyCodeReq& req);
std::expected<BroughtUpReply, IoError> broker_bring_up(BrokerClient& c, std::string_view endpoint,
                                                       std::optional<std::string> code);

// ---- Images and counters: an "error" means the broker predates the request ------------

std::expected<std::optional<StallEvictsReply>, IoError> broker_stall_evicts(BrokerClient& c);
std::expected<std::optional<BrokerImageReply>, IoError> broker_image(BrokerClient& c);
std::expected<std::optional<BrokerImageReply>, IoError> broker_image_until(
    BrokerClient& c, std::optional<Deadline> deadline_at);
std::expected<std::optional<std::string>, IoError> broker_image_version(BrokerClient& c,
                                                                        std::optional<Deadline> deadline_at);
std::expected<std::optional<CoordinatorImageReply>, IoError> broker_coordinator_image(BrokerClient& c);
// Waits without a deadline; false when the broker refuses or does not know the request.
std::expected<bool, IoError> broker_coordinator_image_announce(BrokerClient& c, std::uint64_t generation);
// Waits without a deadline for "applied" or the broker's refusal.
std::expected<void, IoError> broker_adapter_apply(BrokerClient& c, const AdapterApplyReq& req);

}  // namespace vyn::wire
