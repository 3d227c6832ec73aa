// The guards of `vyn node stop` (handlers/node/stop.cpp): who counts as an
// endpoint's caller, and the refusals of a stop that would kill hosted
// sessions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/handlers/root/whoami.hpp"

namespace vyn::cli {

struct HostedSessionRef {
    std::string endpoint;
    std::optional<std::uint32_t> pid;
};

// The sessions the running daemon hosts; empty when no daemon answers or the
// broker cannot be asked.
std::vector<HostedSessionRef> hosted_session_refs(const std::filesystem::path& home);

// QAV_SESSION_ID, VYN_AGENT_ID, VYN_ENDPOINT_ID in that order (set and not
// empty), else a hosted session whose process is one of `ancestry`.
std::optional<CallerEvidence> caller_endpoint_evidence(const std::vector<HostedSessionRef>& hosted,
                                                       const std::vector<std::uint32_t>& ancestry);

// The refusal of a broker-stopping command run by an endpoint; none without evidence.
std::optional<std::string> broker_stop_guard(const std::optional<CallerEvidence>& evidence,
                                             const std::vector<std::string>& hosted_ids);
// The refusal of a stop that would kill hosted sessions; none when there are
// none or --force was given.
std::optional<std::string> hosted_sessions_refusal(const std::vector<std::string>& hosted_ids, bool force);

}  // namespace vyn::cli
