#include "vyn/cli/api/notif_drain.hpp"

#include <memory>
#include <string>
#include <unordered_set>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/store/notif/notif_store.hpp"

namespace vyn::cli::api {

namespace {

constexpr std::string_view drain_deduped_line =
    "NOTIF_DRAIN_DEDUPED: a second copy of one notif in this drain [REQ-NOTIF-DRAIN-ROW-VALIDITY]";
constexpr std::string_view drain_stale_line =
    "NOTIF_DRAIN_DROPPED_STALE: a spooled notify outlived its row [REQ-NOTIF-DRAIN-ROW-VALIDITY]";

// The notif_id of a notify; nothing for any other body.
std::optional<std::string> notify_id_of(std::string_view body) {
    auto event = proto::parse_event(body);
    if (!event || event->kind != "notify") return std::nullopt;
    return proto::event_attr(*event, "notif_id");
}

bool is_notify(std::string_view body) {
    auto event = proto::parse_event(body);
    return event && event->kind == "notify";
}

void drain_line(proto::Sink* err, std::string_view text) {
    if (err)
        (void)proto::emit_line(*err, text);
    else
        (void)proto::emit_line(text);
}

}  // namespace

NotifStoreOpener notif_store_default() {
    return []() -> std::optional<NotifRowLookup> {
        auto db = store::notifs_open_default();
        if (!db) return std::nullopt;
        auto shared = std::make_shared<store::Database>(std::move(*db));
        return NotifRowLookup{[shared](std::string_view id) -> std::optional<NotifRowState> {
            auto row = store::notif_get(*shared, id);
            if (!row || !*row) return std::nullopt;
            return NotifRowState{(*row)->dismissed, (*row)->expires_ms};
        }};
    };
}

std::vector<bool> notif_drain_keep(const std::vector<std::string_view>& bodies, const NotifStoreOpener& open,
                                   std::uint64_t now_ms, proto::Sink* err) {
    std::vector<bool> keep(bodies.size(), true);
    bool any_notify = false;
    for (auto body : bodies)
        if ((any_notify = is_notify(body))) break;
    if (!any_notify) return keep;

    const auto lookup = open();
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        auto id = notify_id_of(bodies[i]);
        if (!id) continue;
        // The id counts as seen before its row is read: a second copy of a
        // stale notify reads as a copy.
        if (!seen.insert(*id).second) {
            keep[i] = false;
            drain_line(err, drain_deduped_line);
            continue;
        }
        std::optional<NotifRowState> row;
        if (lookup) row = (*lookup)(*id);
        const bool live = row && !row->dismissed && (!row->expires_ms || *row->expires_ms > now_ms);
        if (!live) {
            keep[i] = false;
            drain_line(err, drain_stale_line);
        }
    }
    return keep;
}

}  // namespace vyn::cli::api
