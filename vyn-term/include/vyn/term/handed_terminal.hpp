// A terminal a client handed to the daemon: the daemon reads the person's keys
// and writes the session's output there itself, on the terminals' loop (the
// same wait as the sessions' pseudo-terminals), so the client is woken for
// neither. What the client must judge itself (its command prefix, an escape
// sequence), output the terminal has no room for, and the terminal's end send
// the terminal back to the client, with every byte it has not seen yet: none
// is lost or reordered at the switch.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/proto/limits.hpp"
#include "vyn/sys/fd.hpp"
#include "vyn/term/pty.hpp"

namespace vyn::term {

// The bytes a client judges itself: a run of keys stops at the first of them,
// and it goes back to the client with everything read after it.
using ClientKeys = std::bitset<256>;

// What the client asks of the terminal it hands over.
struct HandedTerms {
    ClientKeys judged;
    // It keeps its terminal's bracketed paste on whatever the program asks,
    // so that it sees a paste as one: after output that switches it off, it
    // is switched on again there.
    bool keep_paste_brackets = false;
};

// What goes back to the client with its terminal.
struct HandBack {
    enum class Why {
        Taken,    // its owner took it back
        Key,      // a key the client judges
        Backlog,  // more output waited than the terminal's bound
        Ended,    // the terminal failed or hung up
    };
    Why why = Why::Taken;
    // Output given to the terminal and not written there, in order.
    std::string output;
    // Keys read and not passed on: from the first one the client judges.
    std::string keys;
    // The last output chunk given: all of it is on the terminal or in `output`.
    std::optional<std::uint64_t> last_seq;
};

struct HandedHooks {
    // Keys for the session, in the order typed. Runs on the loop's thread with
    // the terminal's lock held, so that a take-back never falls between a read
    // and its delivery: it must take no lock held around `output` or `take_back`.
    std::function<void(std::string_view)> keys;
    // The terminal would go back (a judged key, the backlog, its end). Runs
    // on the loop's thread with no lock of the terminal's held, never from
    // within `output`; the owner answers with `take_back`. Output given until
    // then joins what goes back.
    std::function<void()> wants_back;
};

class HandedTerminal {
  public:
    HandedTerminal(HandedTerminal&&) noexcept;
    HandedTerminal& operator=(HandedTerminal&&) = delete;
    // Takes it back, if its owner had not, and lets what would go back go.
    ~HandedTerminal();

    // A chunk of the session's output, numbered `seq`: written at once as far
    // as the terminal takes it, the rest kept, in order, until it has room.
    // Any thread; never waits.
    void output(std::uint64_t seq, std::string_view bytes);
    // Ends the hand-over: no key is read, nor output written, from here on
    // (what was given to it later is ignored). The terminal leaves the loop
    // soon after, on the loop's own thread, so this takes no lock of the loop's
    // handlers and may be called under any lock of the owner's.
    HandBack take_back();
    // Neither taken back nor asking to be.
    bool handed() const;

    struct State;

  private:
    HandedTerminal() = default;
    friend std::expected<HandedTerminal, TermError> handed_terminal_start(sys::Fd terminal, HandedTerms terms,
                                                                          HandedHooks hooks,
                                                                          std::size_t backlog);
    std::shared_ptr<State> state_;
};

// Serves `terminal`, a non-blocking descriptor of the daemon's own
// (sys::terminal_reopen_nonblocking), on the terminals' loop. Fails when it
// cannot be watched ("hand failed: {text}").
std::expected<HandedTerminal, TermError> handed_terminal_start(
    sys::Fd terminal, HandedTerms terms, HandedHooks hooks,
    std::size_t backlog = proto::limits::handed_terminal_backlog);

}  // namespace vyn::term
