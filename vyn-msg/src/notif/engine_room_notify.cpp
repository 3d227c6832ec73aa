/*
 * Posts one message from the engine room into a subnet, opening everything the post needs from the
 * default locations. Each step stops the call with its own error text, so notif_post runs only
 * when the node key, notification store, epoch counter and endpoint root are all available.
 */
#include "vyn/msg/notif/engine_room_notify.hpp"

#include "vyn/proto/identity.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/notif/notif_store.hpp"

namespace vyn::msg {

std::expected<void, std::string> engine_room_notify(std::string_view subnet, std::string_view body,
                                                    store::NotifScope scope,
                                                    const std::optional<std::string>& coalesce_key,
                                                    std::uint64_t now_ms, const NotifHooks& hooks) {
    auto key = store::node_key_load_or_create();
    if (!key) return std::unexpected(key.error().text());
    auto db = store::notifs_open_default();
    if (!db) return std::unexpected(db.error().text());
    auto epoch = store::epoch_open();
    if (!epoch) return std::unexpected(epoch.error().text());
    const auto audience = notif_audience_load();
    auto root = store::endpoint_root_dir();
    if (!root) return std::unexpected(root.error().text());
    // The posted row and its routing are dropped: success means the row was stored and routed
    // without error, which includes a row still pending because no endpoint was online.
    auto posted = notif_post(*db, proto::public_key_hex(key->public_key()), *epoch, subnet, "agent",
                             engine_room_sender, body, scope, coalesce_key, std::nullopt, audience, *root, now_ms,
                             hooks);
    if (!posted) return std::unexpected(std::move(posted.error()));
    return {};
}

}  // namespace vyn::msg
