#pragma once
// Closing the seed rotations whose revoke window has passed: the registry step
// of the peer pump calls this each pass. Every due subnet gets a fresh seed
// (and the captured admin key, when one was parked), and its pending entry
// goes; a subnet whose admin key could not rotate with it raises a warning
// notice. Everything it has to say goes to standard error and notifs.db.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vyn/store/epoch.hpp"

namespace vyn::msg {

// What the close-out shares with the other pump steps: this node's id (the
// origin of notice ids) and its epoch counter, reached under their common lock.
struct RotationCloseState {
    std::string node_id;
    std::function<void(const std::function<void(store::EpochCounter&)>&)> with_epoch_lock;
};

// Rotates inside subnet.json's locked update and rewrites rotation-pending.json
// under its own lock. A subnet.json that exists but cannot be read or parsed
// skips the pass whole (SEED_ROTATE_FAIL) and keeps every pending entry, as
// does a failed save; a readable store that lacks a due subnet drops its entry.
void seed_rotation_close_due(const std::filesystem::path& subnet_json,
                             const std::filesystem::path& rotation_pending_json,
                             const std::filesystem::path& notifs_db, const RotationCloseState& state,
                             std::uint64_t now_ms);

std::string admin_rotation_incomplete_body(std::string_view subnet);
// The ADMIN_ROTATION_INCOMPLETE line and, best effort, its node-scoped notice
// (recorded without routing; it surfaces later).
void admin_rotation_incomplete_notice(std::string_view subnet, const std::filesystem::path& notifs_db,
                                      const RotationCloseState& state);

}  // namespace vyn::msg
