// The notification filter of every drain that hands spooled messages to an
// agent: a spooled notify reaches the agent only while its notification row
// is still live, and only once per drain.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vyn::proto {
class Sink;
}

namespace vyn::cli::api {

// What the drain needs of a notification row.
struct NotifRowState {
    bool dismissed = false;
    std::optional<std::uint64_t> expires_ms;
};
// A row by notif_id; nothing when it is missing or cannot be read.
using NotifRowLookup = std::function<std::optional<NotifRowState>(std::string_view notif_id)>;
// Opens the store; nothing when it cannot be opened. Called only for a batch
// that holds a notify.
using NotifStoreOpener = std::function<std::optional<NotifRowLookup>()>;

// The node's notifs.db.
NotifStoreOpener notif_store_default();

// For each body in order, whether its message is kept; the drop lines go to
// `err` (standard error when null).
std::vector<bool> notif_drain_keep(const std::vector<std::string_view>& bodies, const NotifStoreOpener& open,
                                   std::uint64_t now_ms, proto::Sink* err = nullptr);

// The kept messages of one drained batch, in order.
template <class Message, class BodyOf>
std::vector<Message> drain_notifications(std::vector<Message> batch, BodyOf body_of,
                                         const NotifStoreOpener& open, std::uint64_t now_ms,
                                         proto::Sink* err = nullptr) {
    std::vector<std::string_view> bodies;
    bodies.reserve(batch.size());
    for (const auto& message : batch)
        bodies.push_back(body_of(message));
    const auto keep = notif_drain_keep(bodies, open, now_ms, err);
    std::vector<Message> kept;
    kept.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (keep[i]) kept.push_back(std::move(batch[i]));
    return kept;
}

}  // namespace vyn::cli::api
