// `vyn api bind` (a one-shot bind after the spawn, for hosts that learn the
// session id late) and the checks it shares with `api listen`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/groups/api.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli::api {

// INVALID_ID or RESERVED_ID and 1, before anything is written; nothing when
// the id may be bound.
std::optional<int> refuse_unbindable_id(std::string_view id, proto::Sink* err = nullptr);

// Whether this node hosts its engine-room session (the reserved id is bound
// only by it). No build hosts it yet: always false.
bool engine_room_hosted();

int run_bind(const api_verb::Bind& verb, const std::optional<std::string>& adapter);

}  // namespace vyn::cli::api
