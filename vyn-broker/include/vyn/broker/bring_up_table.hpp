#pragma once
// The bring-up feature's state: the endpoints whose bring-up is under way, each
// until its expiry. "sessions" lists them; hosting a session for an endpoint
// ends its entry. The bring-up itself is not hosted by this broker yet.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::broker {

class BrokerServer;

class BringUpTable {
  public:
    void clear(std::string_view endpoint);
    // The endpoints whose expiry lies after `now`, in endpoint order.
    std::vector<std::string> pending(std::chrono::steady_clock::time_point now) const;

  private:
    mutable std::mutex mu_;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> expiries_;
};

// "bring-up": answered as not available.
void bring_up_register_handlers(BrokerServer& server);

}  // namespace vyn::broker
