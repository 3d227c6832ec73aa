#pragma once
// The rest-state machine's surfacing step: when an endpoint turns active, the
// notifications waiting for it in this node's notifs.db are shown to it.

#include <cstdint>
#include <string_view>

#include "vyn/daemon/lifecycle/rest_state.hpp"

namespace vyn::daemon::lifecycle {

// Surfaces the endpoint's pending notifications in the process's home; the
// outcome is not reported (a store that does not open surfaces nothing).
void rest_surface_notifications(std::string_view id, std::uint64_t resurface_ms);

// The hooks with their surfacing step wired to the above.
RestHooks rest_hooks_with_notifications(RestHooks hooks);

}  // namespace vyn::daemon::lifecycle
