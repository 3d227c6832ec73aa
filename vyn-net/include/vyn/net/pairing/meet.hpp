#pragma once
// The meet exchange on "vyn-core/pair-meet/0", both sides, as coroutines of
// the runtime the endpoints run on:
//
//   joiner → member   the probe: one byte (1), then the end of the stream
//   member → joiner   a big-endian uint32 length L (at most 4,096), then L
//                     bytes of the main endpoint's address JSON, then the end
//   joiner            closes the connection with code 0 and reason "met"
//
// The member reads at most 4,096 bytes of probe and never looks at them. This
// header includes Asio: include it only from .cpp files.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/pairing/rendezvous.hpp"
#include "vyn/net/quic/bind.hpp"
#include "vyn/net/quic/endpoint.hpp"

namespace vyn::net {

// Binds the meet endpoint of (subnet, step) on `io`: the rendezvous identity,
// the meet protocol alone, the main endpoint's relay and discovery choices,
// and its bind mode's families and loopback choice on ports of its own (a
// fixed port is the main endpoint's already). Bind errors as the bind gives them.
asio::awaitable<std::expected<quic::Endpoint, quic::NetEndpointError>> meet_bind(
    asio::io_context& io, std::string subnet, std::uint64_t step, quic::RelayChoice relay,
    bool no_local_discovery, quic::BindMode main_mode, quic::BindOptions options);

// Answers exactly one joiner on `meet` with `main` and returns once that
// connection has closed (the joiner's "met", the peer gone, or the idle time).
// The endpoint closed: Endpoint (bind) "meet endpoint closed".
asio::awaitable<std::expected<void, MeetError>> meet_serve_one(quic::Endpoint meet, proto::EndpointAddr main);
// The same, with the address read by `main` once the probe has come, so the
// answer holds the main endpoint's addresses and relay allocation of now.
// With `relayed_main`, the endpoint `main` reads: a probe that came through
// the meet endpoint's relay while that endpoint holds no allocation waits up
// to `relay_wait` for one.
asio::awaitable<std::expected<void, MeetError>> meet_serve_one(
    quic::Endpoint meet, std::function<proto::EndpointAddr()> main,
    std::optional<quic::Endpoint> relayed_main = std::nullopt,
    std::chrono::milliseconds relay_wait = meet_answer_relay_wait);

// The reply's length word: the length, or "meet reply too large: {L}" past 4,096.
std::expected<std::uint32_t, MeetError> meet_reply_length(std::span<const std::uint8_t, 4> word);
// The reply's body as an address, or "decode addr: {detail}".
std::expected<proto::EndpointAddr, MeetError> meet_reply_addr(std::span<const std::uint8_t> body);

// One probe of one meet identity from `endpoint`, bounded by `bound` ("meet
// probe timed out"): the member's main endpoint address. An answer naming a
// node of `passed` (members whose node was not reached at the addresses they
// gave) is put aside, and the meet's other holders are dialled without the
// address it came through; when only those answer, meet_only_passed_text.
asio::awaitable<std::expected<proto::EndpointAddr, MeetError>> meet_probe_once(
    quic::Endpoint endpoint, proto::NodePublicKey meet_id,
    std::chrono::milliseconds bound = std::chrono::milliseconds(meet_probe_bound),
    std::vector<proto::NodePublicKey> passed = {});

inline constexpr std::string_view meet_only_passed_text =
    "only members whose node was not reached answered the rendezvous";

// `record` without the addresses and relayed addresses of `via`.
void meet_record_without(proto::EndpointAddr& record, const std::vector<sys::SocketAddr>& via);

// The three identities of the window around `step`, probed at once: the first
// address wins and the other probes are cancelled; when all fail, the failure
// of the one that finished last. `passed` as for meet_probe_once.
asio::awaitable<std::expected<proto::EndpointAddr, MeetError>> meet_probe(quic::Endpoint endpoint,
                                                                         std::string subnet,
                                                                         std::uint64_t step,
                                                                         std::vector<proto::NodePublicKey> passed = {});

// meet_probe, then a connection to the member's main endpoint under
// "vyn-core/pair/0"; failures as their texts.
asio::awaitable<std::expected<quic::Connection, std::string>> meet_connect(quic::Endpoint endpoint,
                                                                           std::string subnet,
                                                                           std::uint64_t step);

}  // namespace vyn::net
