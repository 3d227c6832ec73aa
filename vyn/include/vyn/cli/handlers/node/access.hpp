// `vyn node access allow|deny|remove`: node-wide rules are written only by a
// person at a terminal (the operator) or by the engine room; any other agent
// endpoint is refused before anything is read or written.
#pragma once

#include <optional>
#include <string>

#include "vyn/proto/event_markup.hpp"

namespace vyn::cli {

enum class AccessStanding { Operator, EngineRoom };

// The standing of the caller `endpoint` of emitter kind `kind` (none: no
// calling endpoint, or no readable record for it); none when it has none.
std::optional<AccessStanding> node_access_standing(const std::optional<std::string>& endpoint,
                                                   const std::optional<proto::EmitterKind>& kind);

// The refusal of a caller without standing.
inline constexpr const char* access_not_engine_room_text =
    "ACCESS_NOT_ENGINE_ROOM: node-wide access is the engine room's seat. Rule about your own endpoint with "
    "`vyn endpoint access ...`, or ask the engine room";

}  // namespace vyn::cli
