// `vyn subnet join [NAME] [--code CODE] [--verbose]`: the guide of the pairing
// ceremony, which itself runs in the daemon behind three broker requests.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/handlers/subnet/create.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::cli {

// The one line (or block) a failed ceremony reply is reported with.
std::string join_failure_text(std::string_view name, const wire::PairJoinReply& reply);

struct JoinRun {
    std::filesystem::path home;
    bool elevated = false;
    std::function<std::uint64_t()> now_secs;
    std::function<DaemonOnline(const std::filesystem::path&)> bring_daemon_online;
    std::function<std::expected<wire::BrokerClient, wire::IoError>()> connect;
    // Starts the elevated copy of this command; empty: none can be started.
    RerunElevated rerun_elevated{};
};

int subnet_join_in(const JoinRun& run, std::optional<std::string_view> name,
                   std::optional<std::string_view> code, bool verbose);

}  // namespace vyn::cli
