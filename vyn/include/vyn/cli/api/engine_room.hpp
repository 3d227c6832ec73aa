// The engine room's verbs: `vyn api empower`, `access-refresh`,
// `access-node-mode` and `access-node-surface-mode`, with which the engine
// room's own session governs this node's access posture. Every other caller is
// refused by name; one that reaches for a subnet's admin authority is also
// reported to the engine room as a notification. Also the probe `listen` and
// `bind` ask before they let a session take the reserved id.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/api/dispatch.hpp"
#include "vyn/cli/api/verbs.hpp"
#include "vyn/store/stamps.hpp"

namespace vyn::store {
enum class NotifScope;
}

namespace vyn::cli::api {

// Who is calling, as far as the engine-room verbs care.
enum class EngineRoomCaller {
    Authorised,     // the engine room, with its proof
    NotEngineRoom,  // another id
    Absent,         // the reserved id, but this node has no engine room
    NoPerch,        // the reserved id, but nothing to check the proof against
    Refused,        // the reserved id, without its proof
};

// Reads nothing for an id other than the reserved one.
EngineRoomCaller engine_room_caller_check(std::string_view id, const AuthFlags& flags);
// The refusal line on standard error and 1; 0 without a line for Authorised.
int engine_room_refusal(EngineRoomCaller caller, std::string_view id);

// A notice from "vyn-engine-room" into this node's notifs.db; the error as text.
std::expected<void, std::string> engine_room_notify(std::string_view subnet, std::string_view body,
                                                    store::NotifScope scope,
                                                    const std::optional<std::string>& coalesce_key);
// The notice texts; the id is shown with its control characters replaced, so
// a caller cannot add lines of its own to the engine room's notifications.
std::string engine_room_probe_body(EngineRoomCaller caller, std::string_view id, std::string_view subnet);
std::string empower_brute_force_body(std::uint32_t failures, std::string_view subnet);

// The seat (the non-empty session id in the engine room's info.json) is
// endpoint_session_id, in shutdown.hpp.

// Records the subnet's captured posture in access.json unless it holds it
// already; whether the store changed, or the error as text.
std::expected<bool, std::string> capture_subnet_posture(std::string_view subnet, store::AccessMode mode);

// The clocks empower reads: wall-clock milliseconds for the gate ledger and
// the ceremony clock's seconds for the admin time code.
struct EngineRoomClock {
    std::function<std::uint64_t()> wall_ms;
    std::function<std::uint64_t()> code_secs;
};
EngineRoomClock engine_room_clock_default();

int api_empower(const api_verb::Empower& verb);
int api_empower_with(const api_verb::Empower& verb, const EngineRoomClock& clock);
int api_access_refresh(const api_verb::AccessRefresh& verb);
int api_access_node_mode(store::AccessMode mode, std::string_view id, const AuthFlags& auth);
// The surface as the dispatcher hands it over, upper-cased.
int api_access_node_surface_mode(std::string_view surface, Posture mode, std::string_view id,
                                 const AuthFlags& auth);

// Whether the daemon's broker hosts the engine room: a session of it, or its
// bring-up under way. Anything else (no broker, no answer within the bound,
// no row) writes one ER_HOSTED_PROBE line and answers false.
bool engine_room_hosted_probe();
inline constexpr std::chrono::milliseconds hosted_probe_reply_bound{10'000};
bool engine_room_hosted_probe_at(std::string_view broker_socket, std::chrono::milliseconds reply_bound);

}  // namespace vyn::cli::api
