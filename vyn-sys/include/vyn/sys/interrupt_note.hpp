// A line said on standard error when the user interrupts a wait whose work
// has already gone out (a message the daemon holds): while a note is held,
// SIGINT, SIGTERM or SIGHUP writes it and then ends the process by the same
// signal, so the caller still sees an interrupted command. Used by `vyn send`.
#pragma once

#include <string>

namespace vyn::sys {

class InterruptNote {
  public:
    // Arms the note for the whole process; one note is held at a time. The
    // dispositions found here come back when it is released.
    explicit InterruptNote(std::string line);
    ~InterruptNote();
    InterruptNote(const InterruptNote&) = delete;
    InterruptNote& operator=(const InterruptNote&) = delete;

  private:
    std::string line_;
};

}  // namespace vyn::sys
