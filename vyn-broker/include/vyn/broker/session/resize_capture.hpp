#pragma once
// A session's resize in flight: the geometry it leaves and the one it goes to,
// and the output that arrives meanwhile, held back from the controller and
// tagged with the geometry it was produced for. The session's output path
// feeds the capture; the resize handler opens, settles and closes it. All of
// it lives under the session's state lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::broker {

// A capture never holds more than this in its chunks; later frames are counted
// as dropped, so a child that floods during a resize cannot grow the broker.
inline constexpr std::uint64_t resize_capture_limit = 1'048'576;

inline constexpr std::string_view resize_in_flight_refusal =
    "a resize transition is already in flight for this session";

struct TermGeometry {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
    std::uint64_t epoch = 0;
    bool operator==(const TermGeometry&) const = default;
};

struct CapturedChunk {
    std::string bytes;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    std::uint64_t epoch = 0;
    // The sequence number of the newest frame merged into the chunk, so that a
    // replay numbers its chunks in order and a client never takes one for a repeat.
    std::uint64_t last_seq = 0;
};

struct ResizeCapture {
    std::optional<std::uint64_t> first_seq;
    std::uint64_t last_seq = 0;
    std::vector<CapturedChunk> chunks;
    TermGeometry old_geometry;
    TermGeometry new_geometry;
    bool settled = false;
    std::uint64_t captured_bytes = 0;
    std::uint64_t dropped_bytes = 0;
};

// The two steps of the output path for each frame while a capture is open, in this order.
void capture_mark_seq(ResizeCapture& capture, std::uint64_t seq);
void capture_append(ResizeCapture& capture, std::string_view bytes);

// Opens a capture from `current` to rows × cols under the next epoch, or refuses
// while one is open.
std::expected<void, std::string> resize_transition_begin(std::optional<ResizeCapture>& capture,
                                                         const TermGeometry& current, std::uint16_t rows,
                                                         std::uint16_t cols);
// The terminal has taken the new size: later frames belong to the new epoch.
void resize_transition_settle(std::optional<ResizeCapture>& capture);

}  // namespace vyn::broker
