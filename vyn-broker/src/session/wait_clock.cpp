#include "vyn/broker/session/wait_clock.hpp"

#include <thread>

namespace vyn::broker {

namespace {

class SystemWaitClock final : public WaitClock {
  public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds duration) const override { std::this_thread::sleep_for(duration); }
};

}  // namespace

const WaitClock& system_wait_clock() {
    static const SystemWaitClock clock;
    return clock;
}

}  // namespace vyn::broker
