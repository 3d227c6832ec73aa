/*
 * Exchanges notification rows with peers: one side turns a subnet's stored rows into a push
 * payload, the other merges received records into the database. Merging relies on a membership
 * view loaded beforehand, so a batch is judged against one state of subnets and roster. Each
 * record must pass both the subnet and the member check before it reaches the store.
 */
#include "vyn/brain/pumpsteps/notif_sync.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/store/home.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::brain::pumpsteps {

MembershipView membership_view_load(const std::filesystem::path& home) {
    MembershipView view;
    for (const auto& record : store::subnet_store_read(store::subnet_path_in(home)).subnets)
        view.subnets.push_back(record.name);
    view.roster = store::roster_store_load_at(store::roster_path_in(home));
    return view;
}

std::string_view sync_merge_outcome_name(SyncMergeOutcome outcome) {
    switch (outcome) {
        case SyncMergeOutcome::Inserted:
            return "Inserted";
        case SyncMergeOutcome::Updated:
            return "Updated";
        case SyncMergeOutcome::Unchanged:
            return "Unchanged";
        case SyncMergeOutcome::NotOurSubnet:
            return "NotOurSubnet";
        case SyncMergeOutcome::PeerNotMember:
            break;
    }
    return "PeerNotMember";
}

// An empty string means there is nothing to push, and notif_step_run then skips the send. A failed
// select is an error, so the two cases stay distinct.
std::expected<std::string, std::string> notif_sync_payload(store::Database& db, std::string_view subnet) {
    auto rows = store::notifs_select_all(db, subnet);
    if (!rows) return std::unexpected(fmt::format("notif list: {}", rows.error().text()));
    return net::notif::notif_push_payload(std::move(*rows)).value_or(std::string());
}

// outcomes[i] belongs to records[i], which is why refused records also get an entry. A store error
// ends the batch: if the third of five records fails, outcomes holds two entries, failure names
// the third, and the last two are not tried.
SyncMerge notif_sync_merge(store::Database& db, std::string_view own_node, std::string_view peer,
                           std::span<const net::notif::NotifRecord> records, const MembershipView& view) {
    SyncMerge merge;
    auto& out = merge.outcomes;
    out.reserve(records.size());
    for (const auto& record : records) {
        // std::get throws if the record holds another alternative, so callers may pass Row records
        // only.
        const store::NotifRow& row = std::get<net::notif::Row>(record).row;
        if (std::find(view.subnets.begin(), view.subnets.end(), row.subnet) == view.subnets.end()) {
            out.push_back(SyncMergeOutcome::NotOurSubnet);
            continue;
        }
        if (!store::roster_is_member(view.roster, row.subnet, peer)) {
            out.push_back(SyncMergeOutcome::PeerNotMember);
            continue;
        }
        auto merged = store::notif_merge(db, own_node, row);
        if (!merged) {
            merge.failure = fmt::format("notif join {}: {}", row.notif_id, merged.error().text());
            return merge;
        }
        switch (*merged) {
            case store::NotifMergeOutcome::Inserted:
                out.push_back(SyncMergeOutcome::Inserted);
                break;
            case store::NotifMergeOutcome::Updated:
                out.push_back(SyncMergeOutcome::Updated);
                break;
            case store::NotifMergeOutcome::Unchanged:
                out.push_back(SyncMergeOutcome::Unchanged);
                break;
        }
    }
    return merge;
}

}  // namespace vyn::brain::pumpsteps
