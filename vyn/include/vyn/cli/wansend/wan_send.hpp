// The cross-node send: one message from this node to an endpoint of another,
// through the local daemon's network host. The frame's every step runs in
// order (identity, snapshot, daemon, carrier client, op counter, then the
// worker: target, route, dial, request), except that the op number is asked
// for beside the carrier client's connect and the worker's target and route,
// which read only (and which a look-ahead may have done while the message was
// composed); one `WanMessage` goes out and the
// peer's `WanReply` word becomes the handler's outcome. Nothing is printed
// here; the send handler words the outcome.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/cli/model/wan_send_outcome.hpp"
#include "vyn/cli/wansend/frame.hpp"
#include "vyn/net/xnode/request.hpp"
#include "vyn/sys/thread.hpp"

namespace vyn::cli::wansend {

// What the send handler hands through.
struct WanSendFields {
    std::string target;  // the address text as given
    std::string sender;
    std::string body;
    std::optional<std::string> sender_proven;  // the caller's endpoint
    std::optional<std::string> sender_origin;  // "user" or "agent"
};

// Delivered with "delivered", "spooled" or "duplicate"; the matching variant
// for a refusal, no perch, no reply (Unconfirmed) and silence (PeerSilent).
WanSendOutcome wan_outcome_word(net::xnode::WanOutcome code, std::string_view node);

// The target, route, dial and request steps on a carrier client; a Delivered
// outcome records an outbound contact. `home` holds the visibility settings,
// the stores of the known-peer hints, the peer addresses and the contacts.
WanSendOutcome wan_send_worker(wire::BrokerClient& client, const RosterSnapshot& snapshot,
                               std::string_view own_node, const std::filesystem::path& home,
                               const WanSendFields& fields, std::string_view op_id);
// The same with the op id asked for only once the route is known, so that its
// drawing can run meanwhile; an error is the op counter's text.
WanSendOutcome wan_send_worker(wire::BrokerClient& client, const RosterSnapshot& snapshot,
                               std::string_view own_node, const std::filesystem::path& home,
                               const WanSendFields& fields,
                               const std::function<std::expected<std::string, std::string>()>& op_id);

// Where a target's message goes: its endpoint, the node that hosts it and the
// address to dial that node at.
struct WanRoute {
    std::string endpoint;
    std::string node;
    proto::Json dial_addr;
};
// The route, or the outcome that ends the send before any dial (a bad or
// ambiguous address, a target hidden or on no other node, no address to dial).
using WanRouteFound = std::variant<WanRoute, WanSendOutcome>;
WanRouteFound wan_route_find(const RosterSnapshot& snapshot, std::string_view own_node,
                             const std::filesystem::path& home, std::string_view target);
// The dial and request steps of a route found.
WanSendOutcome wan_send_routed(wire::BrokerClient& client, const WanRoute& route, const std::filesystem::path& home,
                               const WanSendFields& fields,
                               const std::function<std::expected<std::string, std::string>()>& op_id);

// The op counter's draw of a cross-node send, begun as the send begins for a
// target with no record here: the daemon's ping, whose answer deals the number
// from a block the daemon reserved ahead (vyn/daemon/cli_op_dealer.hpp), while
// the command composes the message and tries the local legs; a daemon that
// deals none (an older one, or one just started whose block is not on disk
// yet) leaves the draw from the file to this thread. The cross-node leg asks
// first whether the daemon answered, connects its carrier and finds the target
// and route, and only then waits for the number. A send that never gets there
// leaves a gap in the op ids, which receivers never mind (they drop repeats
// only). With no daemon answering nothing is drawn (an operator stop leaves
// the counter as it was), and the leg ensures the daemon and takes a number in
// turn, as it does without a look-ahead.
// Given the target, it also finds the leg's route and connects its carrier
// client on a thread of its own ("wan-route") while the message is composed,
// whose short ID waits for the message index to open: the leg then only takes
// its number and writes its request. The leg uses what was found only when the
// daemon answered the ping, the node's key was there to read and the carrier
// connected; else it finds everything itself, as without a look-ahead.
struct WanPrepared {
    std::string own_node;
    WanRouteFound route;
    wire::BrokerClient client;
};
class WanDrawAhead {
  public:
    explicit WanDrawAhead(std::filesystem::path home);
    ~WanDrawAhead();
    WanDrawAhead(const WanDrawAhead&) = delete;
    WanDrawAhead& operator=(const WanDrawAhead&) = delete;
    void start(std::string_view target = {});
    // Whether the daemon answered the ping; false when the look-ahead never
    // started. Waits for the ping alone, never for the draw.
    bool daemon_answered();
    // The draw, once the daemon had answered the ping; none otherwise, and for
    // every take after the first.
    std::optional<std::expected<CliOpDraw, std::string>> take();
    // What the route's look-ahead found for `target`, once; none for another
    // target, or when it found less than the leg needs.
    std::unique_ptr<WanPrepared> take_prepared(std::string_view target);

  private:
    std::filesystem::path home_;
    std::optional<sys::StackThread> thread_;
    std::optional<sys::StackThread> route_thread_;
    std::string route_target_;
    std::unique_ptr<WanPrepared> prepared_;
    std::mutex mu_;
    std::condition_variable pinged_cv_;
    std::optional<bool> answered_;  // the ping's outcome, once it has one
    std::optional<std::expected<CliOpDraw, std::string>> drawn_;
};

// The whole send for the home; `ahead`, when it saw the daemon answer, stands
// for the daemon's check and the counter's step.
WanSendOutcome wan_send_cli(const std::filesystem::path& home, const WanSendFields& fields,
                            WanDrawAhead* ahead = nullptr);

}  // namespace vyn::cli::wansend
