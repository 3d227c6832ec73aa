// A hold on one process by a handle taken once: a later process given the
// same id is never mistaken for it.
#pragma once

#include <chrono>

#include "vyn/sys/fd.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::sys {

// Without a handle (the process had gone already, or the kernel gives none)
// the hold falls back on the id.
class ProcessWatch {
  public:
    explicit ProcessWatch(Pid pid);
    Pid pid() const { return pid_; }
    // True once the process has ended (a zombie has).
    bool gone() const;
    // Waits within the bound until it has ended; whether it has.
    bool wait_gone(std::chrono::milliseconds bound) const;
    // True once its parent has also reaped it: no process holds the id for it.
    bool reaped() const;
    // Waits within the bound until it has been reaped; whether it has. The
    // handle tells of the reaping on kernels that wake it then; on others the
    // wait looks again every `reap_look` until the bound.
    bool wait_reaped(std::chrono::milliseconds bound) const;
    static constexpr std::chrono::milliseconds reap_look{50};

  private:
    Pid pid_;
    Fd handle_;
    bool gone_at_open_ = false;
};

}  // namespace vyn::sys
