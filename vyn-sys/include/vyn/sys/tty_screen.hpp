// The controlling terminal of a full-screen program (the endpoint picker):
// raw input with the signal keys delivered as bytes, the window size, a
// descriptor that turns readable when the window is resized, and a blocking
// wait over descriptors. The terminal is put back the way it was found when
// the holder ends, and also when a terminating signal arrives while it is held.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "vyn/sys/fd.hpp"
#include "vyn/sys/pty.hpp"

namespace vyn::sys {

// Standard input in raw mode: no echo, no line editing, no output processing,
// and Ctrl+C, Ctrl+Z and Ctrl+\ arrive as bytes instead of signals.
class ScreenRawMode {
  public:
    // `leave` is written to standard output, after the settings are put back,
    // when SIGTERM, SIGHUP, SIGINT or SIGQUIT ends the process while raw mode
    // is held (the screen-mode switches the caller made). At most 256 bytes.
    // One ScreenRawMode is held at a time; a second enter fails with EBUSY.
    static std::expected<ScreenRawMode, std::error_code> enter(std::string_view leave = {});
    ScreenRawMode(ScreenRawMode&& other) noexcept;
    ScreenRawMode& operator=(ScreenRawMode&&) = delete;
    ScreenRawMode(const ScreenRawMode&) = delete;
    ~ScreenRawMode();

    // Puts the settings back and the signal dispositions found at enter();
    // later calls do nothing.
    std::expected<void, std::error_code> restore();

  private:
    ScreenRawMode() = default;
    bool held_ = false;
};

// The size of the terminal on `fd`.
std::expected<TermSize, std::error_code> terminal_size(int fd);

// SIGWINCH as a readable descriptor, for a loop that waits on input too.
class ResizeSignal {
  public:
    // One is armed at a time; a second arm fails with EBUSY.
    static std::expected<ResizeSignal, std::error_code> arm();
    ResizeSignal(ResizeSignal&& other) noexcept;
    ResizeSignal& operator=(ResizeSignal&&) = delete;
    ResizeSignal(const ResizeSignal&) = delete;
    ~ResizeSignal();

    int fd() const noexcept { return read_end_.get(); }
    // Takes every pending wake-up, so the descriptor waits again.
    void drain() const;

  private:
    ResizeSignal() = default;
    Fd read_end_;
    bool armed_ = false;
};

// Waits until one of `fds` is readable (or has hung up), for at most `timeout`
// (none: without end). Interrupted waits are resumed. Answers the index of the
// first ready descriptor, none when the time ran out.
std::expected<std::optional<std::size_t>, std::error_code> wait_readable(
    std::span<const int> fds, std::optional<std::chrono::milliseconds> timeout);

// One read of at most `max` bytes; an empty text at end of input. EINTR is retried.
std::expected<std::string, std::error_code> read_some(int fd, std::size_t max);

}  // namespace vyn::sys
