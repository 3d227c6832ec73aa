#pragma once
// Posting a notification: the row goes into this node's notifs.db and, in the
// same call, in front of the one most recently active live endpoint that may
// see it (routing). What finds no live endpoint stays undismissed and surfaces
// later (notif_surface.hpp), here or, for a subnet row, on the node that gets
// it by the notification sync. Posters: the subnet notify command, the engine
// room, the pairing host, the io bus, consent asks, knock and update notices;
// the inbound notification feed reuses the routing step for replicated rows.
//
// Runs on the caller's thread. What this module cannot reach itself (the
// subnet registry files, whose records belong to the network layer, and the
// adapters' render commands) comes in through NotifHooks; the network layer's
// notif_hooks_default() fills them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/store/notif/notif_store.hpp"

namespace vyn::store {
struct VisibilityStore;
}

namespace vyn::msg {

// Who on this node may see a notification: the subnets of subnet.json in file
// order with their hide-new-endpoints flag, and the visibility store.
struct NotifAudience {
    std::vector<std::pair<std::string, bool>> subnets;
    std::shared_ptr<const store::VisibilityStore> visibility;  // none reads as the empty store
};

// subnet.json (missing or bad: no subnets) and visibility.json (default when absent).
NotifAudience notif_audience_load();
NotifAudience notif_audience_load_in(const std::filesystem::path& home);
// The subnet is in the audience (first pair of that name) and the endpoint is
// not hidden in it.
bool notif_audience_includes(const NotifAudience& audience, std::string_view endpoint, std::string_view subnet);

// What routing reads of one endpoint's entry on one node of a subnet registry.
struct NotifInstance {
    std::string node;
    bool offline = false;
    std::optional<std::uint64_t> last_active_ms;
    bool operator==(const NotifInstance&) const = default;
};
// Subnet name → endpoint id → its instances, in the registry's order.
using NotifRegistryMap = std::map<std::string, std::map<std::string, std::vector<NotifInstance>>, std::less<>>;

struct NotifHooks {
    // Every subnet registry file of this node, reduced; empty when unset.
    std::function<NotifRegistryMap()> load_registries;
    // Runs the "notif" role of each active registered adapter named (sorted,
    // no repeats) with the row's variables; the number that ran. Unset: none.
    std::function<std::size_t(const std::vector<std::string>& adapters, const store::NotifRow& row)>
        render_adapters;
};

// The outcome of handing one notification to one endpoint of this node.
// SpoolFailed: the spool write failed and nothing was stored (error text kept).
struct NotifDelivery {
    enum class Kind : int { Live = 0, Spooled = 1, NoPerch = 2, Empty = 3, Refused = 4, SpoolFailed = 5 };
    Kind kind = Kind::Empty;
    std::string spool_error;  // SpoolFailed only
    int code() const { return static_cast<int>(kind); }
    bool operator==(const NotifDelivery&) const = default;
};

struct NotifRouting {
    enum class Kind {
        Delivered,  // handed to a live endpoint of this node (endpoint_id, delivery)
        Routed,     // the best endpoint is on another node (endpoint_id, node_id); nothing sent
        Pending,    // nobody may see it now; it waits in the store
        Expired,    // past its expiry; dismissed (notif_id)
    } kind = Kind::Pending;
    std::string endpoint_id;
    std::string node_id;
    NotifDelivery delivery;
    std::string notif_id;
    bool operator==(const NotifRouting&) const = default;
};

struct NotifPosted {
    store::NotifRow row;
    NotifRouting routing;
};

template <class T>
using NotifOutcome = std::expected<T, std::string>;

// Inserts the row (with a coalesce key, dismissing the older active rows of the
// same scope, subnet, kind and key in the same transaction) and fans it out. An
// insert failure stores nothing; a routing failure leaves the row stored.
NotifOutcome<NotifPosted> notif_post(store::Database& db, std::string_view origin, store::EpochCounter& epoch,
                                     std::string_view subnet, std::string_view kind, std::string_view from_id,
                                     std::string_view body, store::NotifScope scope,
                                     const std::optional<std::string>& coalesce_key,
                                     std::optional<std::uint64_t> expires_ms, const NotifAudience& audience,
                                     const std::filesystem::path& endpoint_root, std::uint64_t now_ms,
                                     const NotifHooks& hooks);
// The same for a row meant for the one endpoint `to_id`.
NotifOutcome<NotifPosted> notif_post_to(store::Database& db, std::string_view origin, store::EpochCounter& epoch,
                                        std::string_view subnet, std::string_view kind, std::string_view from_id,
                                        std::string_view to_id, std::string_view body, store::NotifScope scope,
                                        const std::optional<std::string>& coalesce_key,
                                        std::optional<std::uint64_t> expires_ms, const NotifAudience& audience,
                                        const std::filesystem::path& endpoint_root, std::uint64_t now_ms,
                                        const NotifHooks& hooks);
// Scope subnet, no coalesce key, no expiry.
NotifOutcome<NotifPosted> notif_post_simple(store::Database& db, std::string_view origin,
                                            store::EpochCounter& epoch, std::string_view subnet,
                                            std::string_view kind, std::string_view from_id,
                                            std::string_view body, const NotifAudience& audience,
                                            const std::filesystem::path& endpoint_root, std::uint64_t now_ms,
                                            const NotifHooks& hooks);

// Reads the registries (hooks) and this node's id, then routes the row.
NotifOutcome<NotifRouting> notif_fan_out(store::Database& db, const store::NotifRow& row,
                                         const NotifAudience& audience,
                                         const std::filesystem::path& endpoint_root, std::uint64_t now_ms,
                                         const NotifHooks& hooks);

// Routes one stored row: expired → dismissed; else the most recently active
// candidate (live local endpoints first, in listing order, then remote
// instances of a subnet row; a later one wins only when strictly more recent).
// A local winner gets the row (delivery, seen, surfaced time, shells) unless its
// spool write failed, which leaves the row Pending for a later surfacing.
NotifOutcome<NotifRouting> notif_route_row(store::Database& db, const store::NotifRow& row,
                                           const NotifAudience& audience,
                                           const std::filesystem::path& endpoint_root,
                                           std::string_view local_node_id, const NotifRegistryMap& registries,
                                           std::uint64_t now_ms, const NotifHooks& hooks);

}  // namespace vyn::msg
