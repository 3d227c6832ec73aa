#pragma once
// The mark a hosted endpoint's directory carries while a message for it waits
// because a person's line at its prompt holds text of theirs: the broker
// leaves it when a message finds the line theirs and takes it away once the
// line is entered or cleared (or a message is typed), so that the listing,
// `msg show` and the send can say why mail waits, and what frees it.
#include <cstdint>
#include <optional>

#include "vyn/store/home.hpp"

namespace vyn::store {

// What holds the line: keys of a person's, or what a message typed in part
// left in it that the program's editor may not have cleared.
enum class LineHold { Person, LeftByLane };

struct LineHeld {
    std::int64_t since_ms = 0;
    LineHold by = LineHold::Person;
};

// Leaves the mark, with when the hold began and what holds it, unless one is
// there already. Failures are ignored: the mark only tells.
void line_hold_mark(const Path& dir, std::int64_t since_ms, LineHold by = LineHold::Person);
// Takes the mark away; failures are ignored.
void line_hold_clear(const Path& dir);
// When the hold began and what holds it, none when nothing is held.
std::optional<LineHeld> line_hold_read(const Path& dir);

}  // namespace vyn::store
