// Ending a hosted session the way a closing terminal ends the programs in it:
// the hangup first, so a harness can save its state, then a polite request to
// stop, and a kill only for what is still running after that.
#pragma once

#include <chrono>
#include <functional>

#include "vyn/sys/process.hpp"

namespace vyn::sys {

struct SessionEndGrace {
    // How long the tree has after SIGHUP, and after SIGTERM, before the next step.
    std::chrono::milliseconds hangup{2000};
    std::chrono::milliseconds terminate{3000};
};

// How the tree ended: at the hangup, at the request to stop, or killed; or
// Reaped: the root had been reaped before anything was signalled, so nothing was.
enum class SessionEnd { Hangup, Terminate, Killed, Reaped };

// Runs `act` and answers true while the root is still the caller's child and
// not reaped; answers false, running nothing, once it was. The caller runs
// `act` under the lock its reaping takes: an id not yet reaped cannot pass to
// another process, so what `act` signals by number is still the session's.
using RootHold = std::function<bool(const std::function<void()>& act)>;

// Ends `root` and every process below it, from one snapshot taken first:
// SIGHUP (and SIGCONT, so a stopped job sees it) to the root's process group
// when the root leads it, as the terminal's hangup does; then SIGTERM to the
// group and to each member still running; then SIGKILL to what is left and to
// anything the tree started meanwhile. Members are followed by pidfd, so an id
// reused by a newer process is never signalled, and nothing is polled. What is
// reached by the root's number (its group, the snapshot under it, the live tree
// at the end) is reached only through `hold`, and nothing at all once the root
// was reaped. Returns at once for an id out of range.
SessionEnd end_session_tree(Pid root, const RootHold& hold, SessionEndGrace grace = {});

}  // namespace vyn::sys
