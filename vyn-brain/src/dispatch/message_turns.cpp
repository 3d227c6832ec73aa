#include "vyn/brain/dispatch/message_turns.hpp"

namespace vyn::brain::dispatch {

void MessageTurns::enter(std::string_view peer, std::uint64_t stream_id) {
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) it = peers_.emplace(std::string(peer), std::map<std::uint64_t, Entry>{}).first;
    it->second.insert_or_assign(stream_id, Entry{});
}

void MessageTurns::not_a_message(std::string_view peer, std::uint64_t stream_id) {
    leave(peer, stream_id);
}

bool MessageTurns::turn_is_here(const std::map<std::uint64_t, Entry>& streams, std::uint64_t stream_id,
                                std::string_view target) const {
    for (const auto& [id, entry] : streams) {
        if (id >= stream_id) return true;
        // An earlier stream not read yet may hold a message to the same endpoint.
        if (!entry.target || *entry.target == target) return false;
    }
    return true;
}

void MessageTurns::message(std::string_view peer, std::uint64_t stream_id, std::string_view target) {
    std::unique_lock lock(mu_);
    auto it = peers_.find(peer);
    // A stream the loop did not enter waits for nothing.
    if (it == peers_.end()) return;
    auto own = it->second.find(stream_id);
    if (own == it->second.end()) return;
    own->second.target = std::string(target);
    // Its own target may be what a later message of the node waits to learn.
    moved_.notify_all();
    // Every earlier stream has a worker of its own, which reads it and leaves
    // whatever happens: the wait always ends.
    moved_.wait(lock, [&] {
        auto node = peers_.find(peer);
        return node == peers_.end() || turn_is_here(node->second, stream_id, target);
    });
}

void MessageTurns::leave(std::string_view peer, std::uint64_t stream_id) {
    {
        std::lock_guard lock(mu_);
        auto it = peers_.find(peer);
        if (it == peers_.end()) return;
        it->second.erase(stream_id);
        if (it->second.empty()) peers_.erase(it);
    }
    moved_.notify_all();
}

std::size_t MessageTurns::waiting(std::string_view peer) const {
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer);
    return it == peers_.end() ? 0 : it->second.size();
}

}  // namespace vyn::brain::dispatch
