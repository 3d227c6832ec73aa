/*
 * Remembers held lines as one small file per endpoint in a folder under the home, so a hold can be
 * found again from disk alone. The file name is the endpoint id and the content tells since when
 * the line is held and by which kind of hold. Marking, clearing and reading check the name and the
 * folder first. Marking and clearing report no failure.
 */
#include "vyn/store/line_hold.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/dir_at.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

// A mark holds one decimal number, then " lane" for a line the lane left.
constexpr std::size_t mark_bytes = 32;
constexpr std::string_view lane_word = " lane";

// An endpoint id names its mark only as one plain name of the folder.
bool mark_name_ok(std::string_view endpoint) {
    // Refusing a slash keeps the path inside the folder, and refusing a leading dot rules out "."
    // and ".." as well as hidden files.
    return !endpoint.empty() && endpoint.size() <= 255 && endpoint.front() != '.' &&
           endpoint.find('/') == std::string_view::npos && endpoint.find('\0') == std::string_view::npos;
}

std::optional<LineHeld> parse_mark(std::string_view text) {
    LineHeld held;
    if (text.ends_with(lane_word)) {
        held.by = LineHold::LeftByLane;
        text.remove_suffix(lane_word.size());
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), held.since_ms);
    // The number must fill the whole remaining text: "1200 lane" gives 1200 and a lane hold, while
    // "1200x", an empty text or an overflowing number gives no mark.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return held;
}

// The folder is the home's own only as a folder: a link or anything else at
// its name is never written or read through.
bool holds_dir_is(const Path& dir, bool may_be_missing) {
    auto kind = sys::entry_kind(dir, false);
    if (!kind) return false;
    return *kind == sys::EntryKind::Directory || (may_be_missing && *kind == sys::EntryKind::Missing);
}

}  // namespace

Path line_holds_dir_in(const Path& home) {
    return home / "line-holds";
}

void line_hold_mark(const Path& home, std::string_view endpoint, std::int64_t since_ms, LineHold by) {
    // A readable mark is kept, so marking again changes neither its start time nor its kind. One
    // that doesn't parse is replaced.
    if (!mark_name_ok(endpoint) || line_hold_read(home, endpoint)) return;
    const Path dir = line_holds_dir_in(home);
    if (!holds_dir_is(dir, true) || !create_private_dirs(dir)) return;
    std::string text = std::to_string(since_ms);
    if (by == LineHold::LeftByLane) text += lane_word;
    (void)atomic_write(dir / std::string(endpoint), text, false);
}

void line_hold_clear(const Path& home, std::string_view endpoint) {
    if (!mark_name_ok(endpoint) || !holds_dir_is(line_holds_dir_in(home), false)) return;
    (void)sys::remove_file(line_holds_dir_in(home) / std::string(endpoint));
}

std::optional<LineHeld> line_hold_read(const Path& home, std::string_view endpoint) {
    if (!mark_name_ok(endpoint) || !holds_dir_is(line_holds_dir_in(home), false)) return std::nullopt;
    // The longest mark, a signed 64-bit number of 20 characters plus the 5 of the lane word, fits
    // within the bound.
    auto text = sys::read_file_bounded_no_follow(line_holds_dir_in(home) / std::string(endpoint), mark_bytes);
    if (!text) return std::nullopt;
    return parse_mark(*text);
}

LineHolds line_holds_in(const Path& home) {
    LineHolds out;
    if (!holds_dir_is(line_holds_dir_in(home), false)) return out;
    auto dir = sys::open_dir(line_holds_dir_in(home));
    if (!dir) return out;
    auto entries = sys::dir_entries(*dir);
    if (!entries) return out;
    for (const auto& entry : *entries) {
        // Entries with unsuitable names or of another kind are skipped, and a file that doesn't
        // parse is left out without failing the listing.
        if (entry.kind != sys::EntryKind::File || !mark_name_ok(entry.name)) continue;
        if (auto held = line_hold_read(home, entry.name)) out.emplace(entry.name, *held);
    }
    return out;
}

}  // namespace vyn::store
