#pragma once
// The joiner's meet: probing the rendezvous of a subnet every 500 ms for up to
// 75 s (and once more at the end) until a member answers with its main
// endpoint's address. It runs before anyone has typed a code; the ceremony
// follows later on that address. This header includes Asio: include it only
// from .cpp files.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "vyn/net/pairing/join_outcome.hpp"
#include "vyn/net/pairing/rendezvous.hpp"
#include "vyn/net/quic/endpoint.hpp"
#include "vyn/wire/pair_join.hpp"

namespace vyn::net {

struct MeetFindTimes {
    std::chrono::milliseconds window{75'000};  // from the first probe; then one last probe
    std::chrono::milliseconds period{500};     // the pause after a failed probe
};

struct MeetFindSettings {
    MeetFindTimes times;
    ClockReading clock;             // default: the ceremony clock, off the runtime
    ClockStateReading clock_state;  // default: the ceremony clock's reading, off the runtime
};

// One probe of the rendezvous of a step.
using MeetProbeFn = std::function<asio::awaitable<std::expected<proto::EndpointAddr, MeetError>>(std::uint64_t)>;

struct MeetLoopResult {
    std::expected<proto::EndpointAddr, MeetError> found = std::unexpected(MeetError::protocol("no probe made"));
    std::uint32_t attempts = 0;  // every probe made, the last one included
    std::uint64_t elapsed_secs = 0;
};

// Probes (counting each) until one answers or the window has passed, then
// once more at once.
asio::awaitable<MeetLoopResult> pairing_probe_loop(MeetProbeFn probe, MeetFindTimes times, ClockReading clock);

// A failed meet as the join error: NoSeedHolder with the plain or verbose
// detail. `lookup_silence`: how long the lookup table's bootstrap nodes have
// left this machine unanswered, when they all have; the detail then says so,
// since a table node that holds an address off for sending too much looks to
// a joiner like a subnet with no member up.
::vyn::wire::PairJoinError pairing_meet_failure(const MeetLoopResult& result, const MeetFindTimes& times,
                                         std::string_view families, const CeremonyClockReading& clock,
                                         bool verbose,
                                         std::optional<std::chrono::seconds> lookup_silence = std::nullopt);

// The meet of `subnet` from the node's endpoint: the member's main endpoint
// address, or NoSeedHolder.
asio::awaitable<std::expected<proto::EndpointAddr, ::vyn::wire::PairJoinError>> pairing_meet_find(
    quic::Endpoint endpoint, std::string subnet, bool verbose, MeetFindSettings settings = {});

}  // namespace vyn::net
