/*
 * Offers one endpoint the active notifications of every subnet in the audience and reports what
 * became of each row. For each subnet it first sweeps expired rows, then runs the rest through a
 * chain of exclusions and delivers those that pass. A store error ends the whole pass and discards
 * the outcomes gathered so far.
 */
#include "vyn/msg/notif/notif_surface.hpp"

#include <algorithm>

#include "vyn/msg/notif/notif_delivery.hpp"

namespace vyn::msg {

NotifOutcome<std::vector<SurfaceOutcome>> notif_surface_pending(store::Database& db, std::string_view endpoint_id,
                                                                const NotifAudience& audience,
                                                                const std::filesystem::path& endpoint_root,
                                                                std::uint64_t now_ms, std::uint64_t interval_ms,
                                                                const NotifHooks& hooks) {
    using Kind = SurfaceOutcome::Kind;
    std::vector<SurfaceOutcome> outcomes;
    for (const auto& [subnet, hide_new] : audience.subnets) {
        // The sweep must come before the select, or rows past their expiry could still be
        // surfaced.
        if (auto swept = store::notifs_expire(db, subnet, now_ms); !swept)
            return std::unexpected(swept.error().text());
        auto rows = store::notifs_select_active(db, subnet);
        if (!rows) return std::unexpected(rows.error().text());
        if (rows->empty()) continue;
        const bool included = notif_audience_includes(audience, endpoint_id, subnet);
        for (const auto& row : *rows) {
            SurfaceOutcome outcome;
            outcome.notif_id = row.notif_id;
            // The guard keeps the unsigned subtraction from wrapping when the stamp lies in the
            // future. With now_ms 10000 and a stamp of 9400, since is 600, which an interval of
            // 1000 throttles. The stamp belongs to the row, so surfacing it to one endpoint also
            // delays it for the others.
            const std::uint64_t since = row.last_surfaced_ms > now_ms ? 0 : now_ms - row.last_surfaced_ms;
            if (!included) {
                outcome.kind = Kind::NotInAudience;
            } else if (row.to_id && *row.to_id != endpoint_id) {
                outcome.kind = Kind::AddressedElsewhere;
            } else if (std::ranges::find(row.seen, endpoint_id) != row.seen.end()) {
                outcome.kind = Kind::AlreadySeen;
            } else if (since < interval_ms) {
                outcome.kind = Kind::Throttled;
            } else {
                // Surfaced means that delivery was attempted; the delivery field tells whether it
                // succeeded.
                outcome.kind = Kind::Surfaced;
                outcome.delivery = notif_deliver(endpoint_id, row, endpoint_root);
                // A failed spool write reached nobody: the row stays unseen and
                // unstamped, so the next surfacing tries again.
                if (outcome.delivery.kind != NotifDelivery::Kind::SpoolFailed) {
                    if (auto seen = store::notif_mark_seen(db, row.notif_id, endpoint_id); !seen)
                        return std::unexpected(seen.error().text());
                    if (auto stamped = store::notif_mark_surfaced(db, row.notif_id, now_ms); !stamped)
                        return std::unexpected(stamped.error().text());
                    (void)notif_render_shells(endpoint_root, endpoint_id, row, hooks);
                }
            }
            outcomes.push_back(std::move(outcome));
        }
    }
    return outcomes;
}

}  // namespace vyn::msg
