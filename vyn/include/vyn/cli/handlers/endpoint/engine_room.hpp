// `vyn endpoint engine-room <SUBNET> --adapter <ADAPTER>`: the ceremony that
// creates this node's engine-room record or, elevated, resets it. The gate is
// a pure decision over five facts; the command gathers them and acts on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/core/elevation.hpp"
#include "vyn/cli/handlers/node/stop.hpp"

namespace vyn::cli {

struct CeremonyFacts {
    std::optional<CallerEvidence> agent;  // signs that an agent endpoint is calling
    bool joined = false;                  // the anchor subnet is in the subnet store
    bool adapter_registered = false;
    bool record_exists = false;
    ElevationStatus elevation = ElevationStatus::Unknown;
    // The adapter can host an agent: its manifest lists `LiveAgent` among its
    // hostable types, or lists none. One that hosts only other types (the
    // shipped bash and python host workers) runs what it is typed, and the
    // engine room types its session briefing into its harness.
    bool adapter_hosts_agent = true;
};

enum class CeremonyVerdict { AgentCaller, Unjoined, AdapterUnknown, AdapterUnfit, NeedsElevation, Create, Reset };

// First match wins: agent, unjoined, unknown adapter, an adapter that cannot
// host an agent, no record (create), elevated (reset), else the reset needs
// elevation (unknown counts as not).
CeremonyVerdict engine_room_verdict(const CeremonyFacts& facts);

struct EngineRoomRun {
    std::filesystem::path home;
    std::optional<CallerEvidence> agent;
    ElevationStatus elevation = ElevationStatus::Unknown;
    std::function<std::uint64_t()> now_ms;
    // Starts the elevated copy of this command; empty: none can be started.
    RerunElevated rerun_elevated{};
};

// Prints the outcome on standard error and returns the exit code; only a
// create or reset writes, and only `engine-room.json`.
int engine_room_command_in(const EngineRoomRun& run, std::string_view subnet, std::string_view adapter);
int engine_room_command(std::string_view subnet, std::string_view adapter);

// The note printed after a DISCOVER rule about the engine room lands: the
// whitelist and the posture still decide whether anyone is told it exists.
// `subject` names the rule's node for SubjectNotNamed. A whitelist that would
// disclose is noted only while the engine room is offline (the posture then
// withholds); online, the rule is in force and there is nothing to note.
enum class WhitelistVerdict { NamesNobody, SubjectNotNamed, WouldDisclose };
std::optional<std::string> engine_room_discover_note(WhitelistVerdict verdict, std::string_view subject,
                                                     bool offline);

}  // namespace vyn::cli
