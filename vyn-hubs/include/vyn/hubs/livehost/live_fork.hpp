// The same-node fork: a second endpoint on this node made out of an existing
// one, with its own record, a one-time copy of the source's context and a home
// subnet. Called by `vyn endpoint fork` (in its own process) and by the
// brain's fork feed for a request a peer sent (after admitting it for FORK).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "vyn/net/forkmsg/forkmsg.hpp"

namespace vyn::hubs::livehost {

// How a fork ended; `reason` is set for Taken, BadRequest and Failed. The
// outcome's word (net::wire::fork_outcome_word) is what travels to a peer.
struct ForkResult {
    net::wire::ForkOutcome kind = net::wire::ForkOutcome::Failed;
    std::string reason;
    bool operator==(const ForkResult&) const = default;
};

// What a fork, and the deletion of a fork's source, ask of the context
// store. Each answers the store's error text on failure.
struct ForkContextArm {
    // The new id's context starts as a one-time copy of the source's.
    std::function<std::expected<void, std::string>(std::string_view source, std::string_view new_id)> fork;
    // Removes everything the store holds of the agent.
    std::function<std::expected<void, std::string>(std::string_view id)> remove;
};
using ForkContextOpen = std::function<std::expected<ForkContextArm, std::string>()>;

// The home's context store (`tracked`): the fork copies the source's context
// once, the removal drops the agent's branch, worktree and project folders.
std::expected<ForkContextArm, std::string> fork_context_open();

// The fork, in the home of the environment. `started` is seconds since the
// Unix epoch. Never raises and writes no line: every end is a ForkResult.
ForkResult livehost_fork(std::string_view source, std::string_view new_id, std::string_view subnet,
                         std::uint64_t started, const ForkContextOpen& open_context);
ForkResult livehost_fork(std::string_view source, std::string_view new_id, std::string_view subnet,
                         std::uint64_t started);

}  // namespace vyn::hubs::livehost
