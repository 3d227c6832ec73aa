// A line said on standard error when the user interrupts a wait, saying what
// became of the work the wait was for: while a note is held, SIGINT, SIGTERM
// or SIGHUP writes it and then ends the process by the same signal, so the
// caller still sees an interrupted command. Used by `vyn send`, which says
// "nothing was sent" until its message is handed to the daemon and "the
// daemon holds it" from then on.
#pragma once

#include <deque>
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

    // From here a signal waits for say(): the work is on its way out, and
    // which line is true is known only once it has gone out whole or not. A
    // second signal while it waits says `cut_short` at once and ends the
    // process (a hand-over that does not end must not make the command
    // deaf to the user). `waiting_line`, when given, is said as the first
    // signal begins its wait, so that the user knows it was heard.
    void hold(std::string cut_short, std::string waiting_line = {});
    // The line said from here on; a signal that waited since hold() is acted
    // on now, with it.
    void say(std::string line);

  private:
    const std::string* keep(std::string line);
    // Every line the note said or says: a handler that read one on another
    // thread may still be writing it when the next takes its place.
    std::deque<std::string> lines_;
};

}  // namespace vyn::sys
