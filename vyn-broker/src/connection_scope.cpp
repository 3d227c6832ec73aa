#include "vyn/broker/connection_scope.hpp"

#include <algorithm>

namespace vyn::broker {

void ConnectionScopes::attach_session(std::uint64_t conn_id, std::uint64_t session_id) {
    std::lock_guard lock(mu_);
    scopes_[conn_id].attached_sessions.push_back(session_id);
}

void ConnectionScopes::bind_stream(std::uint64_t conn_id, std::uint64_t stream_id) {
    std::lock_guard lock(mu_);
    auto& bound = scopes_[conn_id].bound_streams;
    if (std::find(bound.begin(), bound.end(), stream_id) == bound.end()) bound.push_back(stream_id);
}

void ConnectionScopes::unbind_stream(std::uint64_t conn_id, std::uint64_t stream_id) {
    std::lock_guard lock(mu_);
    auto it = scopes_.find(conn_id);
    if (it != scopes_.end()) std::erase(it->second.bound_streams, stream_id);
}

void ConnectionScopes::subscribe_stream(std::uint64_t conn_id, std::uint64_t stream_id) {
    std::lock_guard lock(mu_);
    scopes_[conn_id].subscribed_streams.push_back(stream_id);
}

void ConnectionScopes::unsubscribe_stream(std::uint64_t conn_id, std::uint64_t stream_id) {
    std::lock_guard lock(mu_);
    auto it = scopes_.find(conn_id);
    if (it != scopes_.end()) std::erase(it->second.subscribed_streams, stream_id);
}

void ConnectionScopes::presence_subscribed(std::uint64_t conn_id) {
    std::lock_guard lock(mu_);
    scopes_[conn_id].presence_subscribed = true;
}

void ConnectionScopes::hosted_in(std::uint64_t conn_id, std::uint64_t session_id) {
    std::lock_guard lock(mu_);
    scopes_[conn_id].hosted_in = session_id;
}

std::optional<std::uint64_t> ConnectionScopes::host_of(std::uint64_t conn_id) const {
    std::lock_guard lock(mu_);
    auto it = scopes_.find(conn_id);
    if (it == scopes_.end()) return std::nullopt;
    return it->second.hosted_in;
}

std::optional<ConnectionScope> ConnectionScopes::take(std::uint64_t conn_id) {
    std::lock_guard lock(mu_);
    auto node = scopes_.extract(conn_id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

std::size_t ConnectionScopes::holders_of(std::uint64_t session_id) const {
    std::lock_guard lock(mu_);
    std::size_t holders = 0;
    for (auto& [conn, scope] : scopes_)
        holders += std::count(scope.attached_sessions.begin(), scope.attached_sessions.end(), session_id) > 0;
    return holders;
}

}  // namespace vyn::broker
