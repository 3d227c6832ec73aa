#include "vyn/broker/session/session_host.hpp"

#include <memory>

namespace vyn::broker {

SessionHost::~SessionHost() {
    std::vector<std::shared_ptr<SessionChild>> children;
    {
        std::lock_guard table(mu);
        for (auto& [id, row] : rows)
            if (row.child) children.push_back(row.child);
    }
    for (auto& child : children)
        (void)child->kill();
    std::unique_lock lock(waiters_mu_);
    waiters_cv_.wait(lock, [&] { return live_waiters_ == 0; });
}

std::optional<SessionRow> SessionHost::reachable_row(std::uint64_t id) {
    std::lock_guard table(mu);
    auto it = rows.find(id);
    if (it == rows.end() || !it->second.session) return std::nullopt;
    return it->second;
}

std::optional<SessionHost::InputRoute> SessionHost::input_route(std::uint64_t id) {
    std::lock_guard table(mu);
    auto it = rows.find(id);
    if (it == rows.end() || !it->second.session) return std::nullopt;
    return InputRoute{it->second.session, it->second.input, it->second.lane};
}

std::optional<SessionRow> SessionHost::reachable_row_for(std::string_view endpoint) {
    std::lock_guard table(mu);
    for (auto& [id, row] : rows)
        if (row.endpoint == endpoint && row.session) return row;
    return std::nullopt;
}

std::vector<SessionRow> SessionHost::rows_copy() {
    std::lock_guard table(mu);
    std::vector<SessionRow> out;
    out.reserve(rows.size());
    for (auto& [id, row] : rows)
        out.push_back(row);
    return out;
}

std::vector<SessionRow> SessionHost::rows_of(std::string_view endpoint) {
    std::lock_guard table(mu);
    std::vector<SessionRow> out;
    for (auto& [id, row] : rows)
        if (row.endpoint == endpoint) out.push_back(row);
    return out;
}

void SessionHost::waiter_started() {
    std::lock_guard lock(waiters_mu_);
    ++live_waiters_;
}

void SessionHost::waiter_finished() {
    std::lock_guard lock(waiters_mu_);
    --live_waiters_;
    waiters_cv_.notify_all();
}

}  // namespace vyn::broker
