// A hold on one process by a handle taken once: a later process given the
// same id is never mistaken for it.
#pragma once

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

  private:
    Pid pid_;
    Fd handle_;
    bool gone_at_open_ = false;
};

}  // namespace vyn::sys
