// Seed rotations waiting for their deadline: "rotation-pending.json" in the
// identity directory. The revocation command schedules one per subnet (and may
// park the admin seed to install with it); the daemon rotates every due subnet
// and then removes its entry. A whole-file store changed under its lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/locked_update.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"

namespace vyn::store {

struct PendingRotation {
    std::uint64_t deadline_ms = 0;                 // due from this Unix millisecond on
    std::vector<std::string> revokees;             // each once, in the order first recorded
    std::optional<std::string> pending_admin_hex;  // the admin seed to install, 40 hex digits
    bool operator==(const PendingRotation&) const = default;
};

struct RotationPending {
    std::map<std::string, PendingRotation> subnets;  // by subnet name, in byte order
    bool operator==(const RotationPending&) const = default;
};

// The home's file, or a given one; empty when missing or unparsable (a repeated
// subnet name reads as its later entry; any other repeated key refuses the file).
RotationPending rotation_pending_load();
RotationPending rotation_pending_read(const Path& file);

// Writes the whole store (pretty JSON, durable, 0600) under its lock; refuses,
// leaving the file as it is, when the file there does not parse.
std::expected<void, WholeFileError> rotation_pending_save(const RotationPending& store);
std::expected<void, WholeFileError> rotation_pending_write(const RotationPending& store, const Path& file);

// Load, change and save under the lock; `change` returns whether to save.
std::expected<void, WholeFileError> rotation_pending_update(
    const std::function<bool(RotationPending&)>& change);
std::expected<void, WholeFileError> rotation_pending_update_at(
    const Path& file, const std::function<bool(RotationPending&)>& change);

const WholeFileFormat<RotationPending>& rotation_pending_format();

// Adds or merges the subnet's pending rotation: the earlier deadline wins and
// revokees not yet listed are appended.
void rotation_schedule(RotationPending& store, std::string_view subnet, std::span<const std::string> revokees,
                       std::uint64_t deadline_ms);
// Parks the admin seed to install; the first one parked stays. False (and
// nothing created) when the subnet has no pending rotation.
bool rotation_set_pending_admin(RotationPending& store, std::string_view subnet,
                                const SubnetSeed& admin_seed);
// The subnets whose deadline is at or before `now_ms`, in byte order.
std::vector<std::string> rotation_due(const RotationPending& store, std::uint64_t now_ms);
// The parked admin seed, or nothing when none is parked or it does not decode.
std::optional<SubnetSeed> rotation_pending_admin_seed(const RotationPending& store, std::string_view subnet);
// True when the subnet had a pending rotation.
bool rotation_remove(RotationPending& store, std::string_view subnet);

}  // namespace vyn::store
