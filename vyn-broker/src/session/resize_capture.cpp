/*
 * Collects the output that arrives while a resize is in flight, in chunks that each carry the
 * geometry they were drawn for. An occupied optional is what marks the resize as under way;
 * settling it switches later bytes from the old geometry to the new.
 */
#include "vyn/broker/session/resize_capture.hpp"

namespace vyn::broker {

void capture_mark_seq(ResizeCapture& capture, std::uint64_t seq) {
    if (!capture.first_seq) capture.first_seq = seq;
    capture.last_seq = seq;
}

void capture_append(ResizeCapture& capture, std::string_view bytes) {
    const TermGeometry& geometry = capture.settled ? capture.new_geometry : capture.old_geometry;
    // A piece that would pass the limit is dropped whole, but a later, smaller one may still fit,
    // so the kept bytes can have holes.
    if (capture.captured_bytes + bytes.size() > resize_capture_limit) {
        capture.dropped_bytes += bytes.size();
        return;
    }
    capture.captured_bytes += bytes.size();
    // Chunks take capture.last_seq, so a seq has to be marked before its bytes are appended.
    if (!capture.chunks.empty() && capture.chunks.back().epoch == geometry.epoch) {
        capture.chunks.back().bytes.append(bytes);
        capture.chunks.back().last_seq = capture.last_seq;
        return;
    }
    capture.chunks.push_back(
        CapturedChunk{std::string(bytes), geometry.rows, geometry.cols, geometry.epoch, capture.last_seq});
}

std::expected<void, std::string> resize_transition_begin(std::optional<ResizeCapture>& capture,
                                                         const TermGeometry& current, std::uint16_t rows,
                                                         std::uint16_t cols) {
    if (capture) return std::unexpected(std::string(resize_in_flight_refusal));
    capture.emplace();
    capture->old_geometry = current;
    capture->new_geometry = TermGeometry{rows, cols, current.epoch + 1};
    return {};
}

void resize_transition_settle(std::optional<ResizeCapture>& capture) {
    if (capture) capture->settled = true;
}

}  // namespace vyn::broker
