#pragma once
// The meet responder: on every member, for each subnet it holds and has not
// detached, a meet endpoint of the current 30-second step and one of the step
// before, each answering probes with the node's main endpoint address. A
// supervisor spawns the responders of each new step at its boundary on the
// ceremony clock and aborts those of the step before last. A subnet created
// or attached within a step is served at once, for that step, when its store
// is replaced (a joiner typing a code just read off a new subnet is not kept
// waiting for the boundary, by when the code has turned); one left or
// detached is served no more from then on, by the responders of both steps.
//
// Every member of a subnet binds the same identity at once: discovery returns
// them all and the joiner's first handshake wins.
//
// Threads: the supervisor and every responder run on the runtime given to the
// start (the network host's "vyn-meet"), on one strand of it; a "meet-watch"
// thread waits for the stores to be replaced. The stop blocks its caller until
// they have all ended: never call it on that runtime.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyn/net/pairing/join_outcome.hpp"
#include "vyn/net/quic/endpoint.hpp"
#include "vyn/net/quic/families.hpp"
#include "vyn/net/quic/relay.hpp"
#include "vyn/net/quic/settings.hpp"

namespace asio {
class io_context;
}

namespace vyn::proto {
class Sink;
}

namespace vyn::net {

inline constexpr std::chrono::seconds meet_step_length{30};
// The shortest sleep until the next boundary.
inline constexpr std::chrono::seconds meet_min_wait{1};
// Before a responder serves again after a failed serve.
inline constexpr std::chrono::milliseconds meet_serve_error_pause{200};

struct MeetResponderConfig {
    quic::RelayChoice relay = quic::RelayChoice::disabled();
    quic::BindMode bind_mode = quic::BindMode::any();  // the main endpoint's
    bool no_local_discovery = false;
    // The names of the subnets to serve, read at every step; the default
    // reads the subnet store and leaves out the detached ones.
    std::function<std::vector<std::string>()> subnets;
    // A directory whose subnet and attachment stores ("subnet.json",
    // "attachment.json"), when replaced, have the subnets read again at once;
    // default: the home's identity directory with the default subnets, none
    // with others.
    std::optional<std::filesystem::path> watch_dir;
    ClockReading clock;                               // default: the ceremony clock
    proto::Sink* log = nullptr;                       // default: standard error
    std::optional<quic::NetSettings> settings;        // default: from the environment
    std::optional<quic::TransportSettings> transport; // default: as shipped
};

// The subnet store's names in store order, without the detached ones: of
// the process's home, and of `home`.
std::vector<std::string> meet_served_subnets();
std::vector<std::string> meet_served_subnets_in(const std::filesystem::path& home);

class MeetResponder;

struct MeetResponderHandle {
    std::shared_ptr<MeetResponder> responder;
};

// Spawns the supervisor on `runtime` for the node's main endpoint `main`.
MeetResponderHandle meet_responder_start(asio::io_context& runtime, quic::Endpoint main,
                                         MeetResponderConfig config);
// Asks the supervisor to stop and returns once it and every responder have
// ended. A second stop returns at once.
void meet_responder_stop(MeetResponderHandle& handle);
// Reads the subnets again now: serves, for the running step, those that came
// since it began, and ends the responders of those that went (what the
// stores' watch does on each change).
void meet_responder_refresh(const MeetResponderHandle& handle);
// The (subnet, step) of every responder alive now, for tests and diagnostics.
std::vector<std::pair<std::string, std::uint64_t>> meet_responders_alive(const MeetResponderHandle& handle);

}  // namespace vyn::net
