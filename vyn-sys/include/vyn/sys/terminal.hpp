// The person's terminal as an interactive client drives it: full raw mode on
// standard input (no echo, no line editing, no signals from keys, no output
// processing), its size, and reads of its input that wait with a bound and can
// be woken by another thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

#include "vyn/sys/term_child.hpp"

namespace vyn::sys {

// Puts the terminal on standard input into raw mode for the holder's lifetime
// and puts back the settings it found. Ctrl+C and Ctrl+Z arrive as bytes, and
// a line feed written is not turned into a carriage return and line feed.
class RawTerminal {
  public:
    static std::expected<RawTerminal, std::error_code> enter();
    RawTerminal(RawTerminal&& other) noexcept;
    RawTerminal& operator=(RawTerminal&&) = delete;
    RawTerminal(const RawTerminal&) = delete;
    ~RawTerminal();

  private:
    RawTerminal() = default;
    struct Saved;
    Saved* saved_ = nullptr;
};

struct TerminalSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const TerminalSize&) const = default;
};

// The size of the terminal on standard output, else on standard input; none
// when neither is a terminal or the terminal reports no size.
std::optional<TerminalSize> terminal_size();

bool stdout_is_terminal();

enum class InputWait { Ready, TimedOut, Woken };

// Waits until `fd` is readable (or at its end), `wake` is signalled, or
// `bound` passes (none: no bound).
std::expected<InputWait, std::error_code> wait_input(int fd, const WakeEvent& wake,
                                                     std::optional<std::chrono::milliseconds> bound);

// One read of what is there, at most the buffer's size; 0 at end of input.
// Interrupted reads are retried.
std::expected<std::size_t, std::error_code> read_input(int fd, std::span<char> buffer);

}  // namespace vyn::sys
