// Whether anything of an endpoint is left on this machine, and the removal of
// everything this machine keeps for one: its directory tree, registry row,
// access rows, visibility overrides, context, ready marker and, for the
// reserved engine-room id, the engine-room binding. The routine never prints:
// it returns notes in the order they arose and one outcome, and its callers
// (`vyn endpoint purge`, the picker) print them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/core/elevation.hpp"
#include "vyn/cli/handlers/endpoint/stop.hpp"
#include "vyn/cli/model/purge_outcome.hpp"
#include "vyn/store/home.hpp"

namespace vyn::cli {

struct PresenceEvidence {
    bool ready_marker = false;
    bool directory = false;
    bool registry_address = false;
    bool broker_session = false;
    bool any() const { return ready_marker || directory || registry_address || broker_session; }
    bool operator==(const PresenceEvidence&) const = default;
};

// The broker is asked only when none of the three local signs is there. An
// id that breaks the endpoint-id rule has no directory and no row.
PresenceEvidence endpoint_presence_evidence(const store::Path& root, std::string_view id);

// The context store's removal of one endpoint's entry, once the store opened.
struct PurgeContextArm {
    std::function<std::expected<void, std::string>(std::string_view id)> remove_agent;
};
// The context store under the home's `tracked` folder, or why it cannot be
// opened; the purge then leaves context alone, without a note.
std::expected<PurgeContextArm, std::string> purge_context_open();

bool purge_broker_hosts(std::string_view id);
// Whether the endpoint still runs here: its record says online or unbound, or
// the broker still lists its session.
bool endpoint_reads_running(std::string_view id);

// What the routine reaches outside itself; tests swap the slow or absent parts.
struct PurgeSteps {
    std::function<StopReport(std::string_view id)> stop = [](std::string_view id) { return stop_endpoint(id); };
    std::function<std::expected<PurgeContextArm, std::string>()> open_context = purge_context_open;
    // Whether the local broker lists a session for the id; none reachable is no.
    std::function<bool(std::string_view id)> broker_hosts = purge_broker_hosts;
    std::chrono::milliseconds quiesce_bound{15'000};
    std::chrono::milliseconds quiesce_poll{200};
};

using PurgeConfirm = std::function<bool()>;

// The id must already obey the endpoint-id rule.
PurgeOutcome purge_endpoint(std::string_view id, bool force, ElevationStatus elevation, const PurgeConfirm& confirm,
                            const PurgeSteps& steps = {});

// For the reserved engine-room id: whether the purge must be refused for want
// of elevation (true unless positively elevated). Nothing for any other id.
std::optional<bool> engine_room_binding_choice(std::string_view id, ElevationStatus elevation);

}  // namespace vyn::cli
