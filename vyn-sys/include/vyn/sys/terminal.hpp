// The person's terminal as an interactive client drives it (raw mode is
// `RawTerminal` in tty_screen.hpp): its size, and reads of its input that wait with a bound and can
// be woken by another thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

#include "vyn/sys/pty.hpp"
#include "vyn/sys/term_child.hpp"

namespace vyn::sys {

// The size of the terminal on standard output, else on standard input; none
// when neither is a terminal or the terminal reports no size.
std::optional<TermSize> terminal_size();

enum class InputWait { Ready, TimedOut, Woken };

// Waits until `fd` is readable (or at its end), `wake` is signalled, or
// `bound` passes (none: no bound).
std::expected<InputWait, std::error_code> wait_input(int fd, const WakeEvent& wake,
                                                     std::optional<std::chrono::milliseconds> bound);

// One read of what is there, at most the buffer's size; 0 at end of input.
// Interrupted reads are retried.
std::expected<std::size_t, std::error_code> read_input(int fd, std::span<char> buffer);

}  // namespace vyn::sys
