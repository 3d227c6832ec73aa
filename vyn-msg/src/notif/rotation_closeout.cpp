/*
 * Finishes seed rotations whose waiting window has ended. The due subnets get a new seed in the
 * subnet store first, and only after that update succeeds are their entries removed from the
 * pending file. A subnet whose admin key could not be replaced also gets a stored notice, written
 * under the caller's epoch lock.
 */
#include "vyn/msg/notif/rotation_closeout.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/subnet/rotation_pending.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::msg {

void seed_rotation_close_due(const std::filesystem::path& subnet_json,
                             const std::filesystem::path& rotation_pending_json,
                             const std::filesystem::path& notifs_db, const RotationCloseState& state,
                             std::uint64_t now_ms) {
    const auto pending = store::rotation_pending_read(rotation_pending_json);
    const auto due = store::rotation_due(pending, now_ms);
    // With nothing due, the subnet store is neither locked nor rewritten.
    if (due.empty()) return;

    std::vector<std::string> admin_kept;
    auto rotated = store::subnet_store_update_at(subnet_json, [&](store::SubnetStore& subnets) {
        bool changed = false;
        admin_kept.clear();
        for (const auto& subnet : due) {
            const auto admin = store::rotation_pending_admin_seed(pending, subnet);
            auto record = store::subnet_store_rotate_seed(subnets, subnet, admin);
            if (!record) {
                proto::emit_line(fmt::format("SEED_ROTATE_SKIP:{}: {}", subnet, record.error().text()));
                // One subnet that cannot be rotated does not hold up the others.
                continue;
            }
            proto::emit_line(
                fmt::format("SEED_ROTATED:{}:epoch={} (revoke window closed)", subnet, record->epoch));
            // The notice is for a subnet that has an admin seed but had no pending replacement for
            // it. A subnet without an admin seed has nothing left over to warn about.
            if (!admin && record->admin_seed_hex) admin_rotation_incomplete_notice(subnet, notifs_db, state);
            changed = true;
        }
        // False when every due subnet was skipped, as there is then no new seed to save.
        return changed;
    });
    // An unreadable subnet.json or a failed save rotated nothing for good: the
    // entries stay, and the same subnets come due on the next pass.
    if (!rotated) {
        proto::emit_line(fmt::format("SEED_ROTATE_FAIL: {}", rotated.error().text()));
        return;
    }
    (void)store::rotation_pending_update_at(rotation_pending_json, [&](store::RotationPending& current) {
        bool removed = false;
        // The call stands before the || on purpose: with the operands swapped, the first removal
        // would short-circuit the rest and leave their entries behind.
        for (const auto& subnet : due) removed = store::rotation_remove(current, subnet) || removed;
        return removed;
    });
}

std::string admin_rotation_incomplete_body(std::string_view subnet) {
    return fmt::format(
        "ADMIN ROTATION INCOMPLETE for '{}': the eviction window closed with no proven-captured pending admin "
        "key, so the member seed rotated but the OLD admin key is still in force \u2014 an evicted node still "
        "holds a rejoin credential. Recover by re-running the full ceremony: `vyn subnet revoke "
        "--force-rotate-seed <node>`.",
        subnet);
}

void admin_rotation_incomplete_notice(std::string_view subnet, const std::filesystem::path& notifs_db,
                                      const RotationCloseState& state) {
    // Emitted before the database is opened, so the warning appears even when the row cannot be
    // stored.
    proto::emit_line(fmt::format(
        "ADMIN_ROTATION_INCOMPLETE:{}: old admin key kept; re-run `vyn subnet revoke --force-rotate-seed`", subnet));
    auto db = store::notifs_open(notifs_db);
    if (!db || !state.with_epoch_lock) return;
    // The row is only inserted, not fanned out, so it reaches an endpoint through a later
    // surfacing.
    state.with_epoch_lock([&](store::EpochCounter& epoch) {
        (void)store::notif_insert(*db, state.node_id, epoch, subnet, "admin-rotation-incomplete", "system",
                                  admin_rotation_incomplete_body(subnet), store::NotifScope::Node,
                                  std::string("vyn:admin-rotation-incomplete"), std::nullopt);
    });
}

}  // namespace vyn::msg
