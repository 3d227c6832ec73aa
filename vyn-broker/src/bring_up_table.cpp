/*
 * Keeps endpoint names, each with an expiry, under one mutex; callers pass in the time, and an
 * expired entry counts as absent even while it is still stored.
 */
#include "vyn/broker/bring_up_table.hpp"


namespace vyn::broker {

void BringUpTable::mark(std::string_view endpoint, std::chrono::steady_clock::duration lifetime,
                        std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    // Sweeping on each mark keeps entries that are never cleared from piling up.
    std::erase_if(expiries_, [&](const auto& entry) { return entry.second <= now; });
    expiries_.insert_or_assign(std::string(endpoint), now + lifetime);
}

void BringUpTable::clear(std::string_view endpoint) {
    std::lock_guard lock(mu_);
    if (auto it = expiries_.find(endpoint); it != expiries_.end()) expiries_.erase(it);
}

std::vector<std::string> BringUpTable::pending(std::chrono::steady_clock::time_point now) const {
    std::vector<std::string> out;
    std::lock_guard lock(mu_);
    for (auto& [endpoint, expiry] : expiries_)
        if (expiry > now) out.push_back(endpoint);
    return out;
}

}  // namespace vyn::broker
