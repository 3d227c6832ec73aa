/*
 * Stores a notification and routes it to the single most recently active endpoint that may see it.
 * The post functions insert the row and pass it to notif_fan_out, which loads the registries and
 * calls notif_route_row to choose between local endpoints and, for subnet-scoped rows, those on
 * other nodes. A local winner gets the row at once and the store is stamped; a remote winner is
 * only named in the routing. The audience, loaded separately, decides which endpoints count and
 * must list the row's subnet for a match.
 */
#include "vyn/msg/notif/notif_post.hpp"

#include "vyn/msg/notif/notif_delivery.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/visibility.hpp"

namespace vyn::msg {

namespace {

// One endpoint that could receive the row. Either dir or node_id is filled, depending on local,
// and the strings are owned because the best candidate outlives the loops that found it.
struct RouteCandidate {
    std::string endpoint_id;
    std::string node_id;      // empty for a local candidate
    std::filesystem::path dir;  // local candidates only
    std::uint64_t last_active_ms = 0;
    bool local = false;
};

// An audience built without visibility data hides nothing explicitly. The fallback is static, so
// the returned reference never dangles; otherwise it lives as long as the audience.
const store::VisibilityStore& audience_visibility(const NotifAudience& audience) {
    static const store::VisibilityStore empty;
    return audience.visibility ? *audience.visibility : empty;
}

// A new candidate replaces the best only when strictly more recent, so the
// first seen (local before remote) keeps a tie.
void consider_candidate(std::optional<RouteCandidate>& best, RouteCandidate candidate) {
    // With a best time of 500, a candidate at 500 is dropped and one at 501 takes over. The first
    // candidate is taken whatever its time, even 0.
    if (!best || candidate.last_active_ms > best->last_active_ms) best = std::move(candidate);
}

bool passes_target_filter(const store::NotifRow& row, const NotifAudience& audience, std::string_view endpoint) {
    // An addressed row must match the endpoint exactly, and the addressee must still be in the
    // subnet's audience: an address does not override visibility.
    if (row.to_id && *row.to_id != endpoint) return false;
    return notif_audience_includes(audience, endpoint, row.subnet);
}

// Shared tail of both post functions, taking the insert result directly so that a failed insert
// never reaches routing. A routing error does not remove the row, which is already stored by then.
NotifOutcome<NotifPosted> post_inserted(store::NotifResult<store::NotifRow> inserted, store::Database& db,
                                        const NotifAudience& audience, const std::filesystem::path& endpoint_root,
                                        std::uint64_t now_ms, const NotifHooks& hooks) {
    if (!inserted) return std::unexpected(inserted.error().text());
    auto routing = notif_fan_out(db, *inserted, audience, endpoint_root, now_ms, hooks);
    if (!routing) return std::unexpected(std::move(routing.error()));
    // The row is moved out only now, after routing has finished reading it.
    return NotifPosted{std::move(*inserted), std::move(*routing)};
}

}  // namespace

namespace {

NotifAudience audience_of(const store::SubnetStore& subnets, store::VisibilityStore visibility) {
    NotifAudience audience;
    for (const auto& record : subnets.subnets) audience.subnets.emplace_back(record.name, record.hide_new_endpoints);
    // Held as a shared pointer to const, so copies of the audience share one visibility store that
    // cannot change under them.
    audience.visibility = std::make_shared<const store::VisibilityStore>(std::move(visibility));
    return audience;
}

}  // namespace

NotifAudience notif_audience_load() {
    return audience_of(store::subnet_store_load(), store::visibility_load());
}

// Same audience, but read from the files below the given home instead of the default location.
NotifAudience notif_audience_load_in(const std::filesystem::path& home) {
    return audience_of(store::subnet_store_read(store::subnet_path_in(home)),
                       store::visibility_load_at(store::visibility_path_in(home)));
}

// Membership needs two things: the subnet is listed in the audience, and the endpoint is not
// hidden in it. The subnet's own hide_new flag is passed along with the visibility data. An
// unlisted subnet includes nobody.
bool notif_audience_includes(const NotifAudience& audience, std::string_view endpoint, std::string_view subnet) {
    for (const auto& [name, hide_new] : audience.subnets) {
        if (name != subnet) continue;
        return !store::visibility_is_hidden(audience_visibility(audience), endpoint, subnet, hide_new);
    }
    return false;
}

NotifOutcome<NotifPosted> notif_post(store::Database& db, std::string_view origin, store::EpochCounter& epoch,
                                     std::string_view subnet, std::string_view kind, std::string_view from_id,
                                     std::string_view body, store::NotifScope scope,
                                     const std::optional<std::string>& coalesce_key,
                                     std::optional<std::uint64_t> expires_ms, const NotifAudience& audience,
                                     const std::filesystem::path& endpoint_root, std::uint64_t now_ms,
                                     const NotifHooks& hooks) {
    return post_inserted(
        store::notif_insert(db, origin, epoch, subnet, kind, from_id, body, scope, coalesce_key, expires_ms), db,
        audience, endpoint_root, now_ms, hooks);
}

NotifOutcome<NotifPosted> notif_post_to(store::Database& db, std::string_view origin, store::EpochCounter& epoch,
                                        std::string_view subnet, std::string_view kind, std::string_view from_id,
                                        std::string_view to_id, std::string_view body, store::NotifScope scope,
                                        const std::optional<std::string>& coalesce_key,
                                        std::optional<std::uint64_t> expires_ms, const NotifAudience& audience,
                                        const std::filesystem::path& endpoint_root, std::uint64_t now_ms,
                                        const NotifHooks& hooks) {
    return post_inserted(store::notif_insert_to(db, origin, epoch, subnet, kind, from_id, to_id, body, scope,
                                                coalesce_key, expires_ms),
                         db, audience, endpoint_root, now_ms, hooks);
}

NotifOutcome<NotifPosted> notif_post_simple(store::Database& db, std::string_view origin,
                                            store::EpochCounter& epoch, std::string_view subnet,
                                            std::string_view kind, std::string_view from_id,
                                            std::string_view body, const NotifAudience& audience,
                                            const std::filesystem::path& endpoint_root, std::uint64_t now_ms,
                                            const NotifHooks& hooks) {
    // Fixes the common choices: subnet scope, no coalesce key and no expiry.
    return notif_post(db, origin, epoch, subnet, kind, from_id, body, store::NotifScope::Subnet, std::nullopt,
                      std::nullopt, audience, endpoint_root, now_ms, hooks);
}

NotifOutcome<NotifRouting> notif_fan_out(store::Database& db, const store::NotifRow& row,
                                         const NotifAudience& audience,
                                         const std::filesystem::path& endpoint_root, std::uint64_t now_ms,
                                         const NotifHooks& hooks) {
    // Registries are loaded afresh for each routed row. Without the hook the map is empty and only
    // local endpoints compete.
    const NotifRegistryMap registries = hooks.load_registries ? hooks.load_registries() : NotifRegistryMap{};
    return notif_route_row(db, row, audience, endpoint_root, store::local_node_id_or_empty(), registries, now_ms,
                           hooks);
}

// Takes the local node id and registries as arguments, so the choice depends on no hook; hooks are
// used here only to render shells.
NotifOutcome<NotifRouting> notif_route_row(store::Database& db, const store::NotifRow& row,
                                           const NotifAudience& audience,
                                           const std::filesystem::path& endpoint_root,
                                           std::string_view local_node_id, const NotifRegistryMap& registries,
                                           std::uint64_t now_ms, const NotifHooks& hooks) {
    // The expiry instant itself counts as expired: with expires_ms 5000, a call at now_ms 5000
    // dismisses the row and one at 4999 still routes it. Rows without an expiry skip this check.
    if (row.expires_ms && *row.expires_ms <= now_ms) {
        if (auto dismissed = store::notif_dismiss(db, row.notif_id); !dismissed)
            return std::unexpected(dismissed.error().text());
        NotifRouting expired;
        expired.kind = NotifRouting::Kind::Expired;
        expired.notif_id = row.notif_id;
        return expired;
    }

    std::optional<RouteCandidate> best;
    for (const auto& id : store::endpoint_ids_in(endpoint_root)) {
        if (!passes_target_filter(row, audience, id)) continue;
        // A listed name that breaks the endpoint-id rule never becomes a path.
        auto dir = store::endpoint_dir_in(endpoint_root, id);
        if (!dir || !store::endpoint_is_online(*dir)) continue;
        const auto info = store::info_read(*dir);
        // A missing info file or activity time becomes 0, so an online local endpoint remains a
        // candidate but loses to any other with a later time.
        consider_candidate(best, RouteCandidate{id, {}, *dir, info ? info->last_active_ms.value_or(0) : 0, true});
    }
    // Rows of any other scope never leave this node, so the registries are not consulted for them.
    if (row.scope == store::NotifScope::Subnet) {
        if (auto registry = registries.find(row.subnet); registry != registries.end()) {
            for (const auto& [id, instances] : registry->second) {
                if (!passes_target_filter(row, audience, id)) continue;
                for (const auto& instance : instances) {
                    // Instances on this node are skipped because the loop over the endpoint root
                    // has already judged them from local files. A remote instance without an
                    // activity time is dropped, unlike a local one, which is ranked at 0.
                    if (instance.node == local_node_id || instance.offline || !instance.last_active_ms) continue;
                    consider_candidate(best, RouteCandidate{id, instance.node, {}, *instance.last_active_ms, false});
                }
            }
        }
    }

    NotifRouting routing;
    if (!best) return routing;  // Pending
    // A remote winner is reported by endpoint and node only. Nothing is sent here and the row is
    // not marked as seen or surfaced.
    if (!best->local) {
        routing.kind = NotifRouting::Kind::Routed;
        routing.endpoint_id = best->endpoint_id;
        routing.node_id = best->node_id;
        return routing;
    }

    auto delivery = notif_deliver(best->endpoint_id, row, endpoint_root);
    // Nothing reached the endpoint: it must not count as having seen the row,
    // which then waits for a later surfacing.
    if (delivery.kind == NotifDelivery::Kind::SpoolFailed) {
        // The kind and endpoint_id keep their defaults, so the caller sees an unrouted row with
        // the spool error attached.
        routing.delivery = std::move(delivery);
        return routing;
    }
    // Every delivery kind other than SpoolFailed passes through here, including Refused and
    // NoPerch. The delivery attempt is already over, so an error from either mark reports a
    // bookkeeping failure, not an undelivered row.
    if (auto seen = store::notif_mark_seen(db, row.notif_id, best->endpoint_id); !seen)
        return std::unexpected(seen.error().text());
    if (auto surfaced = store::notif_mark_surfaced(db, row.notif_id, now_ms); !surfaced)
        return std::unexpected(surfaced.error().text());
    (void)notif_render_shells(endpoint_root, best->endpoint_id, row, hooks);
    routing.kind = NotifRouting::Kind::Delivered;
    routing.endpoint_id = best->endpoint_id;
    routing.delivery = std::move(delivery);
    return routing;
}

}  // namespace vyn::msg
