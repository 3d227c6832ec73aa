#pragma once
// The envelopes the broker pushes to a session's subscribers and requesters,
// built in one place so that every writer of an event spells it the same way
// ("viewer_evicted" keeps its underscore).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The record headers come before the frame header: the frame header still
// carries an older copy of the codec whose `field` would otherwise compete.
#include "vyn/wire/endpoint_input_records.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/session_records.hpp"
#include "vyn/wire/subscribe_records.hpp"

namespace vyn::broker {

// The broker speaks the wire's frames and records throughout.
using namespace vyn::wire;

// New output: "output" with `sync` false, the bytes in Base64.
Envelope output_event(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes);
// A repaint of the whole screen: "output" with `sync` true; `seq` is the latest chunk it covers.
Envelope output_repaint_event(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes);
Envelope subscribed_event(std::uint64_t session_id, SubscribeOutcome outcome,
                          std::optional<std::string> note = {}, bool binary = false, bool hand = false);
Envelope size_event(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols);
Envelope viewer_evicted_event(const ViewerEvictedEvent& eviction);
Envelope displaced_event(std::uint64_t session_id, std::string_view by);
Envelope applied_event(std::uint64_t session_id, std::uint64_t op_id, bool applied_now);
Envelope endpoint_injected_event(std::string_view endpoint, bool delivered, bool spool_deferred);
Envelope endpoint_injected_event(EndpointInjected answer);

}  // namespace vyn::broker
