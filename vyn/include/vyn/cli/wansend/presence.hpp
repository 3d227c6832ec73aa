// The presence probe of the command line: is this endpoint there and
// listening on that node? A reduced frame (daemon, carrier client, route,
// dial, one presence record) whose every step leaves a stage trace naming
// the time budget it runs under. Every failure answers "unknown"; the cause
// is only in the traces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "vyn/net/xnode/request.hpp"

namespace vyn::cli::wansend {

// The presence states as one byte.
inline constexpr std::uint8_t presence_listening = 0, presence_busy = 1, presence_offline = 2,
                              presence_unknown = 3;

// An answered state as its byte; a peer that stayed silent is "unknown".
std::uint8_t presence_fold_silent(net::xnode::PresenceOutcome answer);

// `probe_id` is a fresh "p-" and 12 hex digits for every probe.
std::uint8_t presence_probe_cli(const std::filesystem::path& home, std::string_view endpoint,
                                std::string_view node, std::string_view asker, std::string_view probe_id);

}  // namespace vyn::cli::wansend
