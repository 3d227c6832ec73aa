// Ending a hosted session the way a closing terminal ends the programs in it:
// the hangup first, so a harness can save its state, then a polite request to
// stop, and a kill only for what is still running after that.
#pragma once

#include <chrono>

#include "vyn/sys/process.hpp"

namespace vyn::sys {

struct SessionEndGrace {
    // How long the tree has after SIGHUP, and after SIGTERM, before the next step.
    std::chrono::milliseconds hangup{2000};
    std::chrono::milliseconds terminate{3000};
};

// How the tree ended: at the hangup, at the request to stop, or killed.
enum class SessionEnd { Hangup, Terminate, Killed };

// Ends `root` and every process below it, from one snapshot taken first:
// SIGHUP (and SIGCONT, so a stopped job sees it) to the root's process group
// when the root leads it, as the terminal's hangup does; then SIGTERM to the
// group and to each member still running; then SIGKILL to what is left and to
// anything the tree started meanwhile. Members are followed by pidfd, so an id
// reused by a newer process is never signalled, and nothing is polled. Returns
// at once for an id out of range.
SessionEnd end_session_tree(Pid root, SessionEndGrace grace = {});

}  // namespace vyn::sys
