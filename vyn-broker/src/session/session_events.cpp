#include "vyn/broker/session/session_events.hpp"

#include "vyn/proto/base64.hpp"
#include "vyn/store/obs_tap.hpp"

namespace vyn::broker {

// Every output frame and repaint a client is sent is tapped under the
// session's id when VYN_OBS_BYTE_TAP is set: "frame" and "repaint".
Envelope output_event(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes) {
    store::obs_byte_tap(session_id, "frame", bytes);
    return envelope_of<kind::Output>(OutputEvent{session_id, seq, proto::b64_encode(bytes), false});
}

Envelope output_repaint_event(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes) {
    store::obs_byte_tap(session_id, "repaint", bytes);
    return envelope_of<kind::Output>(OutputEvent{session_id, seq, proto::b64_encode(bytes), true});
}

Envelope subscribed_event(std::uint64_t session_id, SubscribeOutcome outcome,
                          std::optional<std::string> note, bool binary, bool hand) {
    return envelope_of<kind::Subscribed>(
        SubscribedReply{session_id, std::move(outcome), std::move(note), binary, hand});
}

Envelope size_event(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols) {
    return envelope_of<kind::Size>(SizeEvent{session_id, rows, cols});
}

Envelope viewer_evicted_event(const ViewerEvictedEvent& eviction) {
    return envelope_of<kind::ViewerEvicted>(eviction);
}

Envelope displaced_event(std::uint64_t session_id, std::string_view by) {
    return envelope_of<kind::Displaced>(DisplacedEvent{session_id, std::string(by)});
}

Envelope applied_event(std::uint64_t session_id, std::uint64_t op_id, bool applied_now) {
    return envelope_of<kind::Applied>(AppliedEvent{session_id, op_id, applied_now});
}

Envelope endpoint_injected_event(std::string_view endpoint, bool delivered, bool spool_deferred) {
    return envelope_of<kind::EndpointInjected>(
        EndpointInjected{std::string(endpoint), delivered, spool_deferred, false, std::nullopt, false});
}

Envelope endpoint_injected_event(EndpointInjected answer) {
    return envelope_of<kind::EndpointInjected>(std::move(answer));
}

}  // namespace vyn::broker
