// `vyn subnet create <NAME> [--open | --closed]` and the daemon bring-up report
// that create and join print.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/cli/core/elevation.hpp"

namespace vyn::cli {

// What bringing the daemon up came to: the error text when it is not online.
struct DaemonOnline {
    std::optional<std::string> start_failure;
};

// Prints nothing when the daemon answers; else the offline line, a start, and
// the online line with the subnets joined box, or the failure text.
DaemonOnline daemon_online_report(const std::filesystem::path& home);

// When the node's only subnet is the one just created or joined, it becomes the
// home of every local top-level endpoint that has none; the ids homed, in
// listing order, with their sync lists seeded in the visibility store.
std::vector<std::string> adopt_homeless_endpoints_in(const std::filesystem::path& home);
// "NOW THE SYNC HOME FOR: a1, a2" on standard error; nothing for no ids.
void sync_home_line(const std::vector<std::string>& ids);

// "vyn subnets joined", its rows (or "(none)"), framed.
std::string subnets_joined_text(const std::vector<std::pair<std::string, std::string>>& entries);

struct CreateRun {
    std::filesystem::path home;
    bool elevated = false;
    std::function<std::uint64_t()> now_secs;
    std::function<DaemonOnline(const std::filesystem::path&)> bring_daemon_online;
    // Starts the elevated copy of this command; empty: none can be started.
    RerunElevated rerun_elevated{};
};

int subnet_create_in(const CreateRun& run, std::string_view name, bool open, bool closed);

}  // namespace vyn::cli
