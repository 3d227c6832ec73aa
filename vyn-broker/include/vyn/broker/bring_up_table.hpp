#pragma once
// The bring-up feature's state: the endpoints whose bring-up is under way, each
// until its expiry. "sessions" lists them; hosting a session for an endpoint
// ends its entry.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::broker {

class BringUpTable {
  public:
    // Drops the expired entries, then marks the endpoint until `now` + `lifetime`.
    void mark(std::string_view endpoint, std::chrono::steady_clock::duration lifetime,
              std::chrono::steady_clock::time_point now);
    void clear(std::string_view endpoint);
    // The endpoints whose expiry lies after `now`, in endpoint order.
    std::vector<std::string> pending(std::chrono::steady_clock::time_point now) const;

  private:
    mutable std::mutex mu_;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> expiries_;
};


}  // namespace vyn::broker
