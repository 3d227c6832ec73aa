// `vyn endpoint trust-warning show|set|reset`: previews, writes and withdraws
// an owner's advisory override. The outcome is computed apart from the process
// (home, elevation, calling endpoint) so each path is tested as a value.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/groups/trust_warning.hpp"
#include "vyn/cli/groups/trust_warning_view.hpp"
#include "vyn/cli/picker/trust_warning_guard.hpp"

namespace vyn::cli {

struct TrustWarningContext {
    std::filesystem::path home;
    ElevationStatus elevation = ElevationStatus::NotElevated;
    std::optional<std::string> self;  // the calling session's endpoint, if any
    bool json = false;                // the root's --json: show prints TrustWarningJson
};

struct TrustWarningOutcome {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// The --owner value, else the calling endpoint, else the NO_SELF line.
std::expected<std::string, std::string> resolve_trust_warning_owner(const std::optional<std::string>& owner,
                                                                    const std::optional<std::string>& self);

// The view record of `show --json`: the override, else the default advisory,
// and the whole block for the placeholder peer.
TrustWarningJson trust_warning_json(std::string owner, const std::optional<std::string>& override_text);

TrustWarningOutcome trust_warning_command(const TrustWarningAction& action, const TrustWarningContext& ctx);

}  // namespace vyn::cli
