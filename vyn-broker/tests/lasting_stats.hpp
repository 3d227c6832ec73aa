#pragma once
// Connection stats for tests whose writer threads are detached: such a thread
// may still be ending while the process exits, so the stats and clock it
// touches are never destroyed.

#include <chrono>

#include "vyn/broker/broker_conn.hpp"

namespace vyn::testing {

using namespace vyn::broker;

class LastingClock final : public ConnClock {
  public:
    std::uint64_t wall_ms() const override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    }
    std::uint64_t mono_ms() const override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
};

inline ConnLifecycleStats* lasting_stats() {
    static auto* clock = new LastingClock;
    static auto* stats = new ConnLifecycleStats(*clock);
    return stats;
}

}  // namespace vyn::testing
