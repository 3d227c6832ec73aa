#include "vyn/store/line_hold.hpp"

#include <charconv>
#include <string>

#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

constexpr const char* mark_name = ".line-held";
// The mark holds one decimal number.
constexpr std::size_t mark_bytes = 32;

}  // namespace

void line_hold_mark(const Path& dir, std::int64_t since_ms) {
    if (line_hold_since(dir)) return;
    (void)atomic_write(dir / mark_name, std::to_string(since_ms), false);
}

void line_hold_clear(const Path& dir) {
    (void)sys::remove_file(dir / mark_name);
}

std::optional<std::int64_t> line_hold_since(const Path& dir) {
    auto text = sys::read_file_bounded(dir / mark_name, mark_bytes);
    if (!text) return std::nullopt;
    std::int64_t since = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), since);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return since;
}

}  // namespace vyn::store
