// `vyn serve`: add, rm, list and lan each become one request to the daemon's
// serve host over the seed socket, and its reply is printed; lan-firewall is
// the elevated admission helper (firewall.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vyn/cli/groups/serve.hpp"
#include "vyn/store/serving/registry.hpp"

namespace vyn::cli {

struct LanFirewallEnv;

using ServeSubcommand = ServeAction;

struct ServedEntryUrls {
    std::string url;
    std::optional<std::string> alias_url;
};

ServedEntryUrls served_entry_urls(const store::ServedEntry& entry, std::string_view label,
                                  std::uint16_t port);
std::vector<std::string> served_entry_lines(const store::ServedEntry& entry, std::string_view label,
                                            std::uint16_t port);
void print_served_entry(const store::ServedEntry& entry, std::string_view label, std::uint16_t port);

// The whole verb; the exit code (0 or 1).
int serve_command(const ServeSubcommand& subcommand, bool json);
int serve_command(const ServeSubcommand& subcommand, bool json, const LanFirewallEnv& firewall);

}  // namespace vyn::cli
