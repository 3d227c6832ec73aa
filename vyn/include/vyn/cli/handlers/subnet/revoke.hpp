// `vyn subnet revoke <NODES>... [--force-rotate-seed]`: fleet-wide revocation.
// Every revoked identity is tombstoned in each subnet it belongs to (the
// tombstone travels with the roster exchange; the daemon's next registry
// pass, asked for at once, dials its connected members to carry it), its
// registry rows go, and both
// keys of each affected subnet rotate: scheduled at the close of a one-hour
// window that later revokes join, or at once when forced. Each affected subnet
// that has an admin key asks for its current admin code first, then captures
// the replacement admin key; nothing is written until every subnet passed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vyn/cli/handlers/subnet/trust_cleanup.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"

namespace vyn::cli {

// Later revokes within this window join the scheduled rotation.
inline constexpr std::uint64_t revoke_coalesce_window_ms = 3'600'000;

// The interactive steps, each giving none when passed, else its refusal line.
struct RevokeSteps {
    // The subnet's current admin code, typed (revoke_admin_gate).
    std::function<std::optional<std::string>(std::string_view subnet, const store::SubnetSeed& admin)> admin_gate;
    // The replacement key shown once and proven captured (admin_key_capture_proof).
    std::function<std::optional<std::string>(std::string_view subnet, const store::SubnetSeed& key)> capture;
    std::function<store::SubnetSeed()> fresh_seed;
};

int subnet_revoke_in(const TrustRun& run, const RevokeSteps& steps, std::span<const std::string> targets,
                     bool force_rotate);

// Asks for the subnet's current admin code on the terminal (three tries, Esc
// cancels); none when one was accepted, else the refusal. Shows no key.
std::optional<std::string> revoke_admin_gate(std::string_view subnet, const store::SubnetSeed& admin_seed);

}  // namespace vyn::cli
