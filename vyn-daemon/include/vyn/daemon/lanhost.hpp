#pragma once
// The daemon's LAN bootstrap listener (vyn-web's lan/) wired to the release
// cache and its verification: what the serve host's LanBootstrap, LanStop and
// LanStatus requests call, with the results in the serve records' forms, and
// the start-up's record of the running executable.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vyn/daemon/serve_client.hpp"
#include "vyn/daemon/serve_host.hpp"
#include "vyn/web/lan/lan_bootstrap.hpp"

namespace vyn::daemon {

// The release cache under the home, its staged set verified with the node's
// trusted release keys (release-keys.json, else the built-in ones).
web::LanReleaseSource lan_release_source();

// LanUp, or the refusal text the serve host sends on unchanged.
std::expected<serve_outcome::LanUp, std::string> lan_bootstrap_start(const std::filesystem::path& home,
                                                                     std::uint16_t port);
std::expected<bool, std::string> lan_bootstrap_stop();
std::optional<serve_outcome::LanUp> lan_bootstrap_status();
// The three, as the serve host reaches the listener.
ServeLanOps lan_serve_ops();
// Called once at start-up.
void lan_remember_executable();

}  // namespace vyn::daemon
