// The engine room's session briefing: what the seat answers for, the posture in
// force, the subnet declarations not adopted yet and the ruleset table, spooled
// as the engine room's first message from "vyn-engine-room" when a controller
// takes its controls. The broker's bring-up builds and delivers it.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/policy/access/access_records.hpp"
#include "vyn/policy/briefing/ruleset_rows.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::policy::briefing {

inline constexpr std::string_view briefing_sender = "vyn-engine-room";

struct SubnetMode {
    std::string subnet;
    access::AccessMode mode = access::AccessMode::Open;
    bool operator==(const SubnetMode&) const = default;
};

struct EngineRoomBriefing {
    std::string anchor_subnet;                     // empty without an engine-room record
    std::vector<SubnetMode> captured_subnets;      // sorted by name
    std::vector<SubnetMode> pending_declarations;  // seen and not adopted; sorted by name
    std::vector<RulesetRow> ruleset_rows;
    std::optional<std::string> empowered_subnet;
    std::optional<bool> offline;  // none: unknown
    std::optional<access::AccessMode> node_posture;
    bool operator==(const EngineRoomBriefing&) const = default;
};

// The briefing of the given records. An unreadable access store (a husk)
// contributes no rules and no posture.
EngineRoomBriefing briefing_from(const access::AccessStore& store, const store::SubnetStore& subnets,
                                 const std::optional<engineroom::EngineRoom>& engine_room,
                                 const NodeLabelMap& labels, std::optional<bool> offline,
                                 std::optional<std::string> empowered_subnet);
// The same from the home: access.json (a husk when it does not load),
// subnet.json, the engine-room record and the node label map.
EngineRoomBriefing briefing_build(bool offline, std::optional<std::string> empowered_subnet);

std::string briefing_render(const EngineRoomBriefing& briefing);

// Puts one message into an endpoint's spool: (endpoint directory, sender, body).
using BriefingSend = std::function<std::expected<void, std::string>(
    const store::Path& dir, std::string_view from, std::string_view body)>;
// The plain spool enqueue, its error as its text.
std::expected<void, std::string> briefing_spool_send(const store::Path& dir, std::string_view from,
                                                     std::string_view body);
// Renders the briefing and sends it from "vyn-engine-room" into the engine
// room's endpoint directory; the sender's error is returned unchanged, and
// nothing is retried.
std::expected<void, std::string> briefing_deliver(const store::Path& engine_room_dir,
                                                  const EngineRoomBriefing& briefing,
                                                  const BriefingSend& send = briefing_spool_send);

}  // namespace vyn::policy::briefing
