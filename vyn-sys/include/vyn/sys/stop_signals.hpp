// SIGTERM and SIGINT as a request to stop, for a command that holds work it
// must put back before it ends (the ready agent's claimed messages). While
// armed, the first such signal is recorded and wakes a descriptor that a wait
// can include, and the process goes on to end itself. The handler is
// one-shot: the same signal again ends the process the default way, so a
// command stuck somewhere else can still be stopped.
#pragma once

#include <expected>
#include <system_error>

#include "vyn/sys/fd.hpp"

namespace vyn::sys {

class StopSignals {
  public:
    // Arms the handlers for the whole process. One StopSignals is armed at a
    // time; arming a second fails with EBUSY.
    static std::expected<StopSignals, std::error_code> arm();

    StopSignals(StopSignals&& other) noexcept = default;
    StopSignals& operator=(StopSignals&&) = delete;
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    // Disarms: the dispositions found at arm() come back.
    ~StopSignals();

    // The signal that asked to stop; 0 while none has.
    int received() const noexcept;
    // Turns readable when a stop is asked for, and stays readable.
    int wake_fd() const noexcept { return wake_fd_.get(); }

  private:
    explicit StopSignals(int wake_fd) : wake_fd_(wake_fd) {}
    Fd wake_fd_;
};

}  // namespace vyn::sys
