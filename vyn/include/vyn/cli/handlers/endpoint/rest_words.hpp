// The words `vyn endpoint wake`, `suspend` and `shutdown` name their events
// and states with, and an endpoint's live role as `vyn endpoint role` reads it.
// Event codes follow the rest machine's event kinds (suspend 2, wake 4); state
// codes the registry's instance states (awake 0, dormant 1, suspended 2,
// offline 3).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/store/io_error.hpp"

namespace vyn::cli {

inline constexpr unsigned rest_event_suspend = 2;
inline constexpr unsigned rest_event_wake = 4;

inline constexpr std::uint8_t rest_state_awake = 0;
inline constexpr std::uint8_t rest_state_dormant = 1;
inline constexpr std::uint8_t rest_state_suspended = 2;
inline constexpr std::uint8_t rest_state_offline = 3;

// The word carried to another node's REST edge: "suspend" (2), "wake" (4);
// any other event has none and never leaves this node.
std::optional<std::string_view> rest_event_word(unsigned event);
// Suspended for a suspend, awake for every other event.
std::uint8_t rest_target_state(unsigned event);
// "awake", "dormant", "suspended", "offline"; none for another code.
std::optional<std::string_view> rest_state_word(std::uint8_t state);

// The endpoint's live role from the context store root (the home's tracked
// folder): the built-in seat text for the engine room, else its live-role.md.
// A read error is handed back unchanged.
store::IoResult<std::string> endpoint_live_role(std::string_view id);

}  // namespace vyn::cli
