#pragma once
// The fifth step of the peer pump: for each connected peer and shared subnet,
// when due, it tidies the subnet's update notices, asks the peer for a newer
// release on this node's channel (release_propagate.hpp) and says what came
// of it: "UPDATE_STAGED:{version}:{class} (from {peer})" and the "update
// staged" notice, or "UPDATE_REJECTED:{peer}:{reason}"; both leave their last
// outcome in the release cache. Staging is as far as it goes: applying is the
// user's `vyn update apply` (or the apply host's own re-verification).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/net/pump/pump.hpp"
#include "vyn/proto/version.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/notif/notif_store.hpp"

namespace vyn::daemon {

// (first, second, third) of a version text, by the one version reader.
using proto::parse_version;
using proto::VersionTriple;

// The first whitespace-separated word of a notice's body that, trimmed of
// everything but ASCII letters, digits and "." at both ends and with its
// leading "v"s dropped, is two or more "."-separated runs of digits. Returned
// as trimmed ("v0.69.3" keeps its "v").
std::optional<std::string> notice_version_word(std::string_view body);

// Dismisses the subnet's staged-update notices once the staged release is
// applied or the running version already reaches its product version.
void update_notice_dismiss_applied(store::Database& db, const std::filesystem::path& releases_dir,
                                   std::string_view subnet, std::string_view running_version);
// Dismisses the subnet's active rows from "vyn-update" whose body advertises
// a version the running one already reaches, one NOTIF_UPDATE_RETIRE line
// each; the number retired.
std::size_t update_notice_retire_legacy(store::Database& db, std::string_view subnet,
                                        std::string_view running_version, const net::pump::PumpLog& log);

struct UpdateStep {
    std::filesystem::path releases_dir;
    std::filesystem::path keys_path;
    std::filesystem::path scratch_dir;
    std::filesystem::path endpoint_root;
    std::filesystem::path visibility_path;
    std::filesystem::path notifs_path;
    std::chrono::milliseconds period{0};
    bool auto_update = false;
    std::string node_id;                               // the notice's origin
    std::string running_version;                       // this build's
    std::function<std::optional<std::string>()> docs_url;  // the local docs address, when the daemon serves one
    // Runs `post` with the epoch counter under the registry host's lock.
    std::function<void(const std::function<void(store::EpochCounter&)>& post)> with_epoch;
    net::pump::PumpLog log;
};

std::expected<void, net::pump::PumpError> update_step_run(const UpdateStep& step, net::pump::PumpLink& link,
                                                          std::string_view subnet, std::string_view peer,
                                                          const net::pump::PumpPass& pass);

// The step with this home's paths; the notice is numbered under the
// registry host's epoch lock once the host is up.
net::pump::PumpStep update_pump_step(UpdateStep step);

}  // namespace vyn::daemon
