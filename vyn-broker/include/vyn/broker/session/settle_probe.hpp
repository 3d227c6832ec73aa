#pragma once
// The looks before and after a message is typed: whether the session's
// program is ready for keys, and whether what was typed came back on screen.
#include <cstdint>
#include <string>
#include <string_view>

#include "vyn/broker/broker_conn.hpp"
#include "vyn/broker/session/lane_session.hpp"

namespace vyn::broker {

class PtyInputWriter;

// The number the session's next output chunk will carry: what an echo check
// looks at from.
std::uint64_t lane_next_seq(const LaneSession& session, const LineSink& sink);

// Whether the program showed it is ready for keys within the settle window:
// at once when the terminal (through `input`) is out of line mode, the
// program reading its keys itself; else any output it prints. (The
// cursor-position request a Windows console answers is not written on Linux,
// where a program would read it as keystrokes, and one in line mode would
// keep it in the line the message is typed into.)
bool settle_probe(const LaneSession& session, const std::string& endpoint, const LineSink& sink,
                  const PtyInputWriter* input = nullptr);

// Whether the head of the typed text came back in the terminal's output since
// `snapshot`; output with no head at all by the deadline is a miss, no output passes.
bool echo_check(const LaneSession& session, std::uint64_t snapshot, std::string_view typed);

}  // namespace vyn::broker
