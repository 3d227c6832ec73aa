#include "vyn/broker/bring_up_table.hpp"

#include "vyn/broker/broker_dispatch.hpp"

namespace vyn::broker {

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

void bring_up_register_handlers(BrokerServer& server) {
    register_unavailable<kind::BringUp>(server, "the engine-room bring-up");
}

}  // namespace vyn::broker
