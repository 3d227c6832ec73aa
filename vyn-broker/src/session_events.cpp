#include "vyn/broker/session_events.hpp"

#include "vyn/proto/base64.hpp"

namespace vyn::broker {

namespace {

template <class R>
Envelope event(std::string kind, const R& record) {
    return envelope_new(std::move(kind), proto::encode_record(record));
}

}  // namespace

Envelope output_event(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes) {
    return event("output", OutputEvent{session_id, seq, proto::b64_encode(bytes), false});
}

Envelope output_repaint_event(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes) {
    return event("output", OutputEvent{session_id, seq, proto::b64_encode(bytes), true});
}

Envelope subscribed_event(std::uint64_t session_id, SubscribeOutcome outcome,
                          std::optional<std::string> note) {
    return event("subscribed", SubscribedReply{session_id, std::move(outcome), std::move(note)});
}

Envelope size_event(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols) {
    return event("size", SizeEvent{session_id, rows, cols});
}

Envelope viewer_evicted_event(const ViewerEvictedEvent& eviction) {
    return event("viewer_evicted", eviction);
}

Envelope displaced_event(std::uint64_t session_id, std::string_view by) {
    return event("displaced", DisplacedEvent{session_id, std::string(by)});
}

Envelope applied_event(std::uint64_t session_id, std::uint64_t op_id, bool applied_now) {
    return event("applied", AppliedEvent{session_id, op_id, applied_now});
}

Envelope endpoint_injected_event(std::string_view endpoint, bool delivered, bool spool_deferred) {
    return event("endpoint-injected", EndpointInjected{std::string(endpoint), delivered, spool_deferred});
}

}  // namespace vyn::broker
