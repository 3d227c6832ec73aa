// The live context the pulse worker and the sign-off verb hold: the context
// pipeline (note ingestion, the context store, the echo and psyche turns),
// with the endpoint's context history and live role reached through the
// messaging and access modules.
#pragma once

#include <memory>

#include "vyn/brain/pulse/live_context.hpp"
#include "vyn/live/live/live_hooks.hpp"

namespace vyn::brain::pulse {

// History rows through the messaging module, the live role through the access policy.
live::LiveHooks live_hooks_default();

std::unique_ptr<LiveContext> live_pipeline_new(live::LiveHooks hooks = live_hooks_default());

}  // namespace vyn::brain::pulse
