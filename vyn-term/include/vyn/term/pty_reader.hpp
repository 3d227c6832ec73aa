// The output side of a hosted session: a reader that hands every run
// of output to the session in order and takes the terminal's cursor-position
// requests (ESC "[6n") out of it, so that the broker answers each one once,
// from its own screen model, instead of the viewer's terminal answering too.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vyn/term/pty.hpp"

namespace vyn::term {

// What the reader does with the output.
struct PtyOutputHooks {
    // Every run of output that passes, in order.
    std::function<void(std::string_view)> deliver;
    // Called once per cursor-position request removed from the output, with
    // the output read before it (not yet delivered). The callee hands that on
    // and empties it before it answers, so output that preceded the request
    // reaches the session before the answer reaches the program. When unset,
    // the pending output is delivered and the request is dropped.
    std::function<void(std::string& pending)> cursor_request;
    // Called once, last, when the reader has handed on everything it read:
    // the terminal ended or the reader was stopped.
    std::function<void()> finished;
};

// The cursor-position request, ECMA-48 device status report 6.
inline constexpr std::string_view kCursorPositionRequest = "\x1b[6n";

// Takes ESC "[6n" out of a byte stream read in pieces. A request split
// across reads is recognised: up to three trailing bytes that may begin one
// are held back until the next piece (or the end).
class CursorRequestScanner {
  public:
    // Appends the bytes of `chunk` that pass to `pending`, and calls
    // `on_request(pending)` at each request.
    void scan(std::string_view chunk, std::string& pending,
              const std::function<void(std::string&)>& on_request);
    // The bytes held back since the last piece: the start of a possible request.
    std::string_view held() const { return held_; }
    // The held-back bytes, at the end of the stream.
    std::string take_held();

  private:
    std::string held_;
};

// The session's output reader. It holds no thread: the terminals' event
// loop (term_loop.hpp) reads the terminal whenever it has output and runs
// the hooks there, so the hooks must not wait for long. Destroying the
// reader takes it off the loop (handing on what it held back and calling
// `finished` when the loop had not already); it also ends by itself when the
// terminal is finished.
class PtyReader {
  public:
    PtyReader(PtyReader&&) noexcept;
    PtyReader& operator=(PtyReader&&) = delete;
    ~PtyReader();

    // Waits for the reader to end by itself (the terminal finished).
    void join();

    struct State;

  private:
    PtyReader() = default;
    friend std::expected<PtyReader, TermError> pty_reader_start(const Pty& pty, PtyOutputHooks hooks);
    std::shared_ptr<State> state_;
};

// Starts the reader on a duplicate of the terminal's master descriptor.
// Fails when the descriptor cannot be duplicated ("drain failed: {text}").
std::expected<PtyReader, TermError> pty_reader_start(const Pty& pty, PtyOutputHooks hooks);

}  // namespace vyn::term
