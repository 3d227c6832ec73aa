// Taking in a notification row that a peer sent. Rows from peers are outside
// input: the sender is a subnet member, but nothing ties it to what the row
// says, so the rows that only this node may write are refused here.
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "notif_internal.hpp"
#include "vyn/store/notif/notif_store.hpp"

namespace vyn::store {

namespace {

constexpr std::string_view merge_update_sql =
    "UPDATE notifs SET dismissed = ?2, seen = ?3, last_surfaced_ms = ?4 WHERE notif_id = ?1";

NotifError refused(std::string why) {
    NotifError e;
    e.kind = NotifError::Kind::Refused;
    e.message = std::move(why);
    return e;
}

std::vector<std::string> sorted_set(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Why a received row may not be taken at all; none when it may.
std::optional<std::string> refusal_of(const NotifRow& row) {
    if (row.scope == NotifScope::Node)
        return fmt::format("notification {} has scope node and stays on the node that made it", row.notif_id);
    // Update consent and rollback notices come from this node's update path only.
    if (row.from_id == "vyn-update" || row.from_id == "system")
        return fmt::format("notification {} names the reserved sender {}", row.notif_id, row.from_id);
    return std::nullopt;
}

}  // namespace

NotifResult<NotifMergeOutcome> notif_merge(Database& db, std::string_view local_node_id,
                                           const NotifRow& received) {
    if (auto why = refusal_of(received)) return std::unexpected(refused(std::move(*why)));
    const bool ours = std::string_view(received.notif_id).starts_with(fmt::format("{}:", local_node_id));
    auto step = [&]() -> NotifResult<NotifMergeOutcome> {
        auto fail = [](SqliteError e) { return std::unexpected(notif_detail::sqlite_failure(std::move(e))); };
        auto tx = ImmediateTransaction::begin(db);
        if (!tx) return fail(std::move(tx.error()));
        auto stored = notif_detail::get_row(db, received.notif_id);
        if (!stored) return fail(std::move(stored.error()));
        if (!*stored) {
            // A copy of one of our own ids that we do not hold would make a
            // later insert of ours clash. One we hold comes back with what the
            // peer did to it (a dismissal there, an endpoint that saw it),
            // which is merged like any other row's.
            if (ours)
                return std::unexpected(
                    refused(fmt::format("notification {} is numbered as this node's own", received.notif_id)));
            NotifRow row = received;
            row.seen = sorted_set(std::move(row.seen));
            if (auto r = notif_detail::insert_row(db, row); !r) return fail(std::move(r.error()));
            if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
            return NotifMergeOutcome::Inserted;
        }
        const NotifRow& have = **stored;
        if (have.scope == NotifScope::Node)
            return std::unexpected(
                refused(fmt::format("notification {} is stored with scope node", have.notif_id)));

        const bool dismissed = have.dismissed || received.dismissed;
        std::vector<std::string> seen;
        auto theirs = sorted_set(received.seen);
        std::set_union(have.seen.begin(), have.seen.end(), theirs.begin(), theirs.end(),
                       std::back_inserter(seen));
        const std::uint64_t surfaced = std::max(have.last_surfaced_ms, received.last_surfaced_ms);
        if (dismissed == have.dismissed && seen == have.seen && surfaced == have.last_surfaced_ms)
            return NotifMergeOutcome::Unchanged;

        auto st = db.prepare(merge_update_sql);
        if (!st) return fail(std::move(st.error()));
        if (auto r = st->bind(1, have.notif_id)
                         .bind(2, std::int64_t{dismissed ? 1 : 0})
                         .bind(3, notif_seen_text(seen))
                         .bind(4, notif_detail::to_column(surfaced))
                         .run();
            !r)
            return fail(std::move(r.error()));
        if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
        return NotifMergeOutcome::Updated;
    };
    return step();
}

}  // namespace vyn::store
