#pragma once
// The variables that tie a process to one agent session. The daemon and the
// brain drop them from their own environment first thing, so that nothing they
// start inherits a session that is not its own.

#include <array>
#include <string_view>

namespace vyn::runtime {

// Removed from every role process, in this order.
inline constexpr auto SESSION_IDENTITY_VARS =
    std::to_array<std::string_view>({"VYN_ENDPOINT_ID", "QAV_SESSION_ID", "VYN_AGENT_ID"});

// Removes the identity variables, then VYN_INJECT_VERIFY_ECHO,
// VYN_INJECT_FORCE_ECHO_MISS and VYN_TEST_RESIZE_WINDOW_MS, from this process's
// environment. Call it before any thread starts: changing the environment is
// not safe while another thread may read it.
void scrub_session_env();

}  // namespace vyn::runtime
