#pragma once
// A hosted session's screen rests once its output has been quiet a while:
// its emulator is put away and only the redraw kept (`term::Screen::rest`),
// so a thousand idle shells hold a few hundred bytes of screen each instead of
// a full screen of cells. One timer of the terminal loop per quiet session,
// armed by output; a session that keeps writing moves its timer on, not more.

#include <chrono>
#include <cstdint>
#include <memory>

#include "vyn/broker/session/session_state.hpp"

namespace vyn::broker {

// How long a session's output stays quiet before its screen rests. Making the
// emulator again costs tens of microseconds, so a short wait loses little.
inline constexpr std::chrono::milliseconds screen_rest_quiet{1000};

// After output was published on `state` (its lock held): the quiet starts again.
void screen_rest_after_output(const std::weak_ptr<Session>& session, SessionState& state, const LineSink& sink);

}  // namespace vyn::broker
