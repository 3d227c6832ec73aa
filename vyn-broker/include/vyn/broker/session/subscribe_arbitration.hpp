#pragma once
// Who may watch or drive a session: the viewer cap, the lease generations of
// one party, and "take" against "control". A plain decision over the session's
// current controller lease and viewer count; the attach that carries it out is
// in session_attach.hpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/wire/op_words.hpp"
#include "vyn/wire/subscribe_records.hpp"

namespace vyn::broker {

// The broker speaks the wire's frames and records throughout.
using namespace vyn::wire;

// The controller's lease as the arbitration weighs it.
struct ControllerLease {
    std::uint64_t conn_id = 0;
    std::optional<std::string> by;
    std::uint64_t gen = 0;
    std::uint64_t from_seq = 0;
};

struct ArbitrationRequest {
    std::uint64_t conn_id = 0;
    AttachIntent intent = default_attach_intent;
    std::optional<std::string> by;
    std::uint64_t gen = 0;
    std::uint64_t from_seq = 0;
};

enum class SubscribeDecision {
    Viewer,
    Controller,
    Idempotent,
    Busy,
    Took,
    EngineRoomLocked,
    EngineRoomAdmitUnredeemed,
};

std::string_view engine_room_admit_unredeemed_text();

// What the engine room's seat asks of a subscription beyond the common rules.
struct EngineRoomSeat {
    // This node's identity; a party naming another node never drives the seat.
    std::string local_node;
    // The controls-taking path admitted the request (a live admit ticket for
    // this session, or the bring-up gate with the code it carried).
    bool admitted = false;
    // What a request that was not admitted is told, and how it is logged.
    std::string refusal = std::string(engine_room_admit_unredeemed_text());
    SubscribeDecision refusal_decision = SubscribeDecision::EngineRoomAdmitUnredeemed;
};

// "viewer", "controller", "idempotent", "busy", "took", "engine-room-locked",
// "engine-room-admit-unredeemed".
std::string_view subscribe_decision_word(SubscribeDecision decision);

struct Arbitration {
    SubscribeDecision decision = SubscribeDecision::Viewer;
    SubscribeOutcome outcome;
    enum class Attach { Nothing, Viewer, Controller } attach = Attach::Nothing;
    // The old controller loses its lease to another party and is told so ("displaced");
    // otherwise a replaced controller's writer just ends.
    bool revoke_old = false;
};

inline constexpr std::string_view engine_room_no_viewport =
    "the engine room has no viewport — it is never watched, at any origin";
inline constexpr std::string_view engine_room_own_node_only =
    "the engine room takes its controls from its own node only";
inline constexpr std::string_view engine_room_admit_unredeemed =
    "that bring-up ticket does not admit this attach — bring the engine room up again with `vyn rc "
    "engine-room`, which will ask for a member or admin code.";

// The engine room's first two rules (no viewport, own node only), which
// count nothing and are judged before any ticket or code is looked at.
bool engine_room_entry_refused(const ArbitrationRequest& request, std::string_view local_node);

// First matching rule wins. `engine_room` is set for the engine room's session only.
Arbitration subscribe_decide(const ArbitrationRequest& request,
                             const std::optional<ControllerLease>& controller, std::size_t viewer_count,
                             const std::optional<EngineRoomSeat>& engine_room = {});

}  // namespace vyn::broker
