#include "vyn/broker/session/settle_probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "vyn/broker/session/inject_tunables.hpp"
#include "vyn/broker/session/pty_input_writer.hpp"
#include "vyn/broker/session/session_state.hpp"
#include "vyn/proto/tunables.hpp"

namespace vyn::broker {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t echo_head_bytes = 24;
// How often a settle in line mode looks whether the program left it.
constexpr auto settle_mode_look = 40ms;

}  // namespace

std::uint64_t lane_next_seq(const LaneSession& session, const LineSink& sink) {
    auto state = session_state_lock(*session.session, sink, session.session_id);
    return state->next_output_seq;
}

bool settle_probe(const LaneSession& session, const std::string& endpoint, const LineSink& sink,
                  const PtyInputWriter* input) {
    const std::uint64_t snapshot = lane_next_seq(session, sink);
    const auto window = inject_settle_window();
    const auto deadline = Clock::now() + window;
    // A program that has taken the terminal out of line mode reads its keys
    // itself (a line editor at its prompt, a full-screen program): it is
    // ready for them now, and a shell resting at its prompt prints nothing
    // more to say so. In line mode only output tells a program that is still
    // starting from one waiting for a line; the mode is looked at again as
    // the wait goes, for a program that switches without printing.
    auto reads_keys = [input] {
        if (!input) return false;
        const auto canonical = input->reads_lines();
        return canonical && !*canonical;
    };
    while (!reads_keys()) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        if (session_output_wait(*session.session, snapshot, std::min(deadline, now + settle_mode_look)))
            return true;
    }
    if (reads_keys()) return true;
    sink(fmt::format("INJECT_SETTLE_TIMEOUT:{}: no PTY readiness echo within {}ms — proceeding "
                     "(echo-verify guards head loss)",
                     endpoint, window.count()));
    return false;
}

bool echo_check(const LaneSession& session, std::uint64_t snapshot, std::string_view typed) {
    if (typed.empty()) return true;
    if (proto::tunable_on("VYN_INJECT_FORCE_ECHO_MISS")) return false;
    const auto deadline = Clock::now() + inject_echo_window();
    const std::string_view head = typed.substr(0, echo_head_bytes);
    while (true) {
        std::string seen;
        std::uint64_t next = 0;
        {
            auto state = session_state_lock(*session.session, stderr_line_sink(), session.session_id);
            seen = output_text_since(*state, snapshot);
            next = state->next_output_seq;
        }
        if (seen.find(head) != std::string::npos) return true;
        if (Clock::now() >= deadline) return seen.empty();
        // Woken by the next chunk the program prints, so the head is seen as it lands.
        (void)session_output_wait(*session.session, next, deadline);
    }
}

}  // namespace vyn::broker
