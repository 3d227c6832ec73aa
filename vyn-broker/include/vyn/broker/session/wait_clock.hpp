#pragma once
// Time as the broker's waiting loops see it: a monotonic now and a sleep. The
// loops take it as an argument, so tests drive them without real time.

#include <chrono>

namespace vyn::broker {

class WaitClock {
  public:
    virtual ~WaitClock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual void sleep(std::chrono::milliseconds duration) const = 0;
};
const WaitClock& system_wait_clock();

}  // namespace vyn::broker
