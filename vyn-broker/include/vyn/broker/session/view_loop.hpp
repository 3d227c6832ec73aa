#pragma once
// Windows on a session opened from inside another. A window (`vyn rc`, as a
// viewer or at the controls) whose process runs on a hosted session's
// terminal writes what it shows into that session: the session it watches
// feeds the one it runs in. Windows that feed each other round in a ring
// (q1 watching q2 from inside q1, q2 watching q1 from inside q2, or a ring
// through more sessions) send each screen round for ever, every byte drawn
// again at each turn, and keep the daemon busy for as long as they watch. A
// window that would close such a ring is refused, as one on its own session is.
#include <cstdint>
#include <optional>
#include <string>

namespace vyn::broker {

struct BrokerState;

// The hosted session whose terminal process `pid` runs on, if any.
std::optional<std::uint64_t> view_host_of(BrokerState& broker, std::uint32_t pid);

// Why a window opened from inside session `host` on session `target` is
// refused: the ring it would close, named; none when it closes none. Asked
// under `view_rings_mu`, held until the window has joined `target`.
std::optional<std::string> view_loop_refusal(BrokerState& broker, std::uint64_t host, std::uint64_t target);

}  // namespace vyn::broker
