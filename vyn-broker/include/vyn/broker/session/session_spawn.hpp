#pragma once
// Starting a hosted session ("spawn", "spawn-fresh"): a program in a
// pseudo-terminal with its input queue, output reader and exit waiter, entered as
// one row of the sessions table. Spawns that name an endpoint are single-flight:
// a claim per endpoint lets one spawn past the gate at a time; a spawn that finds
// a live session answers with it (or, fresh, with a typed conflict); a live session
// whose client tree is dead is reaped first; a claim stalled in one phase past
// that phase's ceiling is taken over. Every phase writes one SPAWN_PHASE line.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/broker/broker_state.hpp"
#include "vyn/broker/session/zombie_reap.hpp"
#include "vyn/wire/spawn_records.hpp"

namespace vyn::broker {

// The broker speaks the wire's frames and records throughout.
using namespace vyn::wire;

enum class SpawnGateVerdict { AlreadyLive, InFlight, Claim };
SpawnGateVerdict spawn_gate_verdict(bool live_found, bool claim_found, bool claim_wedged);

// True when the session's client process tree is dead: the root is gone, or it
// is an adapter session older than the client grace whose root has no live
// descendant. Without a pid nothing is known, so nothing is dead.
bool client_tree_dead(std::optional<std::uint32_t> pid, bool has_adapter, std::uint64_t age_ms,
                      const ProcessProbe& probe = system_process_probe());
// `VYN_SPAWN_CLIENT_GRACE_MS`, read on every call; 30 s without it.
std::chrono::milliseconds spawn_client_grace();
// 120 s for "pty_creating", 30 s for every other phase, or the override for all.
std::chrono::milliseconds wedge_ceiling(std::string_view phase);
// `VYN_WAKE_WEDGE_CEILING_MS` clamped to 50..600000 ms, read once per process.
std::optional<std::chrono::milliseconds> wedge_ceiling_override();
// `VYN_SPAWN_STRETCH_MS` capped at 30000 ms, read once per process.
std::optional<std::chrono::milliseconds> spawn_stretch();

// Removes the endpoint's claim only while it still has this generation.
void spawn_claim_release(BrokerState& broker, const std::string& endpoint, std::uint64_t generation);

struct SpawnPhaseContext {
    BrokerState* broker = nullptr;
    std::string endpoint;
    SteadyTime received = std::chrono::steady_clock::now();
    std::optional<std::uint64_t> claim_generation;
};
// "SPAWN_PHASE:{endpoint} phase={phase} t_ms={t_ms}[ {detail}]", and the claim's
// phase follows it while the claim is still this spawn's.
void spawn_phase_log(const SpawnPhaseContext& context, std::string_view phase, std::string_view detail = {});

// The new session's id, the live session's id (plain spawn), nothing after a
// conflict, or the failure text the dispatcher answers as "error".
std::expected<std::optional<std::uint64_t>, std::string> session_spawn(BrokerState& broker,
                                                                       const SpawnReq& request,
                                                                       std::shared_ptr<BrokerConn> conn,
                                                                       bool fresh);

// The handlers of "spawn" and "spawn-fresh" (the returned session is recorded
// among the connection's attachments).
std::expected<void, std::string> broker_handle_spawn(BrokerState& broker, BrokerRequest& request, bool fresh);
void spawn_register_handlers(BrokerServer& server, BrokerState& broker);

}  // namespace vyn::broker
