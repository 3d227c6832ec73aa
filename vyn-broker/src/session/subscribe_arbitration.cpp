#include "vyn/broker/session/subscribe_arbitration.hpp"

namespace vyn::broker {

namespace {

using Attach = Arbitration::Attach;
using D = SubscribeDecision;

Arbitration busy(D decision, std::string by) {
    return {decision, SubscribeOutcome::busy_controlled(std::move(by)), Attach::Nothing, false};
}
Arbitration as_viewer() {
    return {D::Viewer, SubscribeOutcome::viewer(), Attach::Viewer, false};
}
Arbitration as_controller() {
    return {D::Controller, SubscribeOutcome::controller(), Attach::Controller, false};
}
// Another party, or a newer lease of the same one, takes the seat from its holder.
Arbitration displacing(AttachIntent intent) {
    if (intent == AttachIntent::Take)
        return {D::Took, SubscribeOutcome::took_control(), Attach::Controller, true};
    return {D::Controller, SubscribeOutcome::controller(), Attach::Controller, true};
}

}  // namespace

std::string_view subscribe_decision_word(SubscribeDecision decision) {
    switch (decision) {
        case D::Viewer:
            return "viewer";
        case D::Controller:
            return "controller";
        case D::Idempotent:
            return "idempotent";
        case D::Busy:
            return "busy";
        case D::Took:
            return "took";
        case D::EngineRoomLocked:
            return "engine-room-locked";
        case D::EngineRoomAdmitUnredeemed:
            return "engine-room-admit-unredeemed";
    }
    return "viewer";
}

std::string_view engine_room_admit_unredeemed_text() {
    return engine_room_admit_unredeemed;
}

bool engine_room_entry_refused(const ArbitrationRequest& request, std::string_view local_node) {
    return request.intent == AttachIntent::Viewer || (request.by && *request.by != local_node);
}

Arbitration subscribe_decide(const ArbitrationRequest& request,
                             const std::optional<ControllerLease>& controller, std::size_t viewer_count,
                             const std::optional<EngineRoomSeat>& engine_room) {
    if (engine_room) {
        if (request.intent == AttachIntent::Viewer)
            return busy(D::Busy, std::string(engine_room_no_viewport));
        if (request.by && *request.by != engine_room->local_node)
            return busy(D::EngineRoomLocked, std::string(engine_room_own_node_only));
        if (!engine_room->admitted) return busy(engine_room->refusal_decision, engine_room->refusal);
    }
    if (request.intent == AttachIntent::Viewer) {
        if (viewer_count >= max_viewers_per_session) return busy(D::Busy, std::string(viewer_cap_reached));
        return as_viewer();
    }
    if (!controller) return as_controller();
    if (controller->by == request.by) {
        if (request.gen != 0 && request.gen == controller->gen && request.conn_id == controller->conn_id &&
            request.from_seq == controller->from_seq)
            return {D::Idempotent, SubscribeOutcome::controller(), Attach::Nothing, false};
        if (request.gen == 0 || controller->gen == 0 || request.gen == controller->gen)
            return as_controller();
        if (request.gen < controller->gen) return busy(D::Busy, controller->by.value_or(""));
        return displacing(request.intent);
    }
    if (!request.by) return as_viewer();
    if (!controller->by) return as_controller();
    if (request.intent == AttachIntent::Take) return displacing(AttachIntent::Take);
    return busy(D::Busy, *controller->by);
}

}  // namespace vyn::broker
