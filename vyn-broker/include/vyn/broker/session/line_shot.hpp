#pragma once
// What the person's line compares the session's screen with (LineShots, in
// person_line.hpp): the screen as it was when a line's first key came, and
// the prompts the program drew empty. Called under the session's lock.
#include <cstdint>

#include "vyn/broker/session/person_line.hpp"
#include "vyn/term/screen.hpp"

namespace vyn::broker {

// Takes the shot a line's first key asked for, if one is asked: the screen as
// it is now, before the output about to be drawn.
void line_shot_take(LineShots& shots, const term::Screen& screen);
// What the screen shows of the line, for a look at the shot numbered `shot`.
void line_shot_sight(LineShots& shots, const term::Screen& screen, std::uint64_t shot, LineSight& sight);

}  // namespace vyn::broker
