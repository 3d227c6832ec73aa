// Where a wake or a suspend of a bare endpoint id happens: the local rest
// transition first, and only when it answers that the endpoint is not hosted
// here, the newest registry snapshot, which names the node to ask (or says why
// there is none). Used by `vyn endpoint wake|suspend|shutdown` and `vyn go`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/daemon/lifecycle/rest_state.hpp"
#include "vyn/net/registry/registry_records.hpp"

namespace vyn::cli {

// What the local transition is given besides the id and the event.
struct RestTransitionOptions {
    std::optional<std::uint64_t> default_period_ms;  // daemon.json's auto-suspend period
    std::optional<bool> live_hint;                   // the broker's answer, when it gave one
    daemon::lifecycle::RestHooks hooks;
};

struct RouteOutcome {
    enum class Kind {
        Local,         // `shift`: the change made, or none when nothing was to change
        LocalFailed,   // `error`
        Remote,        // `nodes`: the one node to ask
        AlreadyThere,  // `nodes` already in the target state; `text` their labels
        Ambiguous,     // `nodes` that could change; `text` the ambiguity line
        NoInstance,
        NoRemoteArm,
    };
    Kind kind = Kind::NoInstance;
    std::optional<daemon::lifecycle::RestShift> shift;
    std::string error;
    std::vector<std::string> nodes;
    std::string text;
};

// The caller has already sent ids with a node or subnet qualifier elsewhere.
RouteOutcome route_rest_transition(const daemon::lifecycle::RestEvent& event, const RestTransitionOptions& options,
                                   bool remote_fallback, std::string_view id);

// The registry entries of `id` on other nodes, from the newest snapshot of
// this home: one per node (its newest over the subnets that do not hide the
// endpoint), Offline ones left out.
std::vector<net::registry::Instance> hosting_instances(std::string_view id);

// "  note: the daemon could not resume this endpoint — <host_error>" on
// standard error when the endpoint's record carries one.
void resume_note(std::string_view id);

}  // namespace vyn::cli
