#include "vyn/store/line_hold.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

constexpr const char* mark_name = ".line-held";
// The mark holds one decimal number, then " lane" for a line the lane left.
constexpr std::size_t mark_bytes = 32;
constexpr std::string_view lane_word = " lane";

}  // namespace

void line_hold_mark(const Path& dir, std::int64_t since_ms, LineHold by) {
    if (line_hold_read(dir)) return;
    std::string text = std::to_string(since_ms);
    if (by == LineHold::LeftByLane) text += lane_word;
    (void)atomic_write(dir / mark_name, text, false);
}

void line_hold_clear(const Path& dir) {
    (void)sys::remove_file(dir / mark_name);
}

std::optional<LineHeld> line_hold_read(const Path& dir) {
    auto text = sys::read_file_bounded(dir / mark_name, mark_bytes);
    if (!text) return std::nullopt;
    LineHeld held;
    std::string_view rest(*text);
    if (rest.ends_with(lane_word)) {
        held.by = LineHold::LeftByLane;
        rest.remove_suffix(lane_word.size());
    }
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), held.since_ms);
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return held;
}

}  // namespace vyn::store
