#pragma once
// The mark a hosted endpoint carries while a message for it waits because a
// person's line at its prompt holds text of theirs (or what an earlier message
// typed in part left there): the broker leaves it when a message finds the
// line held and takes it away once the line is free (or a message is typed),
// so that the listing, `msg show` and the send can say why mail waits, and
// what frees it. The marks are files of one folder of the home,
// `line-holds/`, one per held endpoint, named by its id: a listing reads
// them all at once (most often, a folder that is not there) rather than one
// file per row.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/store/home.hpp"

namespace vyn::store {

// What holds the line: keys of a person's, or what a message typed in part
// left in it that the program's editor may not have cleared.
enum class LineHold { Person, LeftByLane };

struct LineHeld {
    std::int64_t since_ms = 0;
    LineHold by = LineHold::Person;
};

using LineHolds = std::map<std::string, LineHeld, std::less<>>;

Path line_holds_dir_in(const Path& home);
// Leaves the mark, with when the hold began and what holds it, unless one is
// there already. Failures are ignored: the mark only tells.
void line_hold_mark(const Path& home, std::string_view endpoint, std::int64_t since_ms,
                    LineHold by = LineHold::Person);
// Takes the mark away; failures are ignored.
void line_hold_clear(const Path& home, std::string_view endpoint);
// One endpoint's hold, none when nothing is held.
std::optional<LineHeld> line_hold_read(const Path& home, std::string_view endpoint);
// Every hold of the home's endpoints, by endpoint id.
LineHolds line_holds_in(const Path& home);

}  // namespace vyn::store
