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

// What a join searches for a member by, as this home's daemon is set up: the
// LAN unless VYN_NET_LOCAL_DISCOVERY is "off", the relay when daemon.json
// names one (`relay_urls`) and does not switch it off, the address lookup when
// daemon.json gives it bootstrap nodes (`lookup_bootstrap`).
struct JoinMeans {
    bool lan = true;
    bool relay = false;
    bool relay_disabled = false;  // `"relay": "disabled"`
    bool lookup = false;
};
JoinMeans join_means_in(const std::filesystem::path& home);
// "LAN + relay", "LAN", "relay + lookup"…: what the search line names.
std::string join_means_text(const JoinMeans& means);
// One line per means the search went without, each naming the setting to
// change; empty when it had them all.
std::string join_missing_text(const JoinMeans& means);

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
