// `vyn api bind` (a one-shot bind after the spawn, for hosts that learn the
// session id late) and the checks it shares with `api listen`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/api/verbs.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli::api {

// INVALID_ID or RESERVED_ID and 1, before anything is written; nothing when
// the id may be bound. The reserved id may be bound only while the daemon's
// broker hosts the engine room (engine_room_hosted_probe).
std::optional<int> refuse_unbindable_id(std::string_view id, proto::Sink* err = nullptr);

int run_bind(const api_verb::Bind& verb, const std::optional<std::string>& adapter);

}  // namespace vyn::cli::api
