/*
 * Rests a session's screen once its output has been quiet for screen_rest_quiet. Each output only
 * moves last_output while a timer is armed; a timer that fires too early arms itself again for the
 * later time, and rest_armed is cleared before the rest so that the next output starts a new one.
 */
#include "vyn/broker/session/screen_rest.hpp"

#include "vyn/term/term_loop.hpp"

namespace vyn::broker {

namespace {

void rest_at(std::weak_ptr<Session> weak, LineSink sink, std::uint64_t session_id,
             std::chrono::steady_clock::time_point due) {
    term::TermLoop::shared().at(due, [weak, sink, session_id] {
        // The weak pointer keeps a waiting timer from holding an ended session alive.
        auto session = weak.lock();
        if (!session) return;
        auto state = session_state_lock(*session, sink, session_id);
        const auto quiet_until = state->last_output + screen_rest_quiet;
        if (std::chrono::steady_clock::now() < quiet_until) {
            rest_at(weak, sink, session_id, quiet_until);
            return;
        }
        state->rest_armed = false;
        if (state->screen) (void)state->screen->rest();
    });
}

}  // namespace

void screen_rest_after_output(const std::weak_ptr<Session>& session, SessionState& state, const LineSink& sink) {
    state.last_output = std::chrono::steady_clock::now();
    if (state.rest_armed) return;
    state.rest_armed = true;
    rest_at(session, sink, state.session_id, state.last_output + screen_rest_quiet);
}

}  // namespace vyn::broker
