// Key-at-a-time reading of standard input on a terminal: the prompts that must
// see Esc the moment it is pressed, without waiting for a line.
#pragma once

#include <expected>
#include <optional>
#include <system_error>

namespace vyn::sys {

// True when standard input is a terminal.
bool stdin_is_terminal();

// Puts the terminal on standard input into non-canonical, no-echo mode (signals
// stay on) for the holder's lifetime and restores the settings it found.
class RawStdin {
  public:
    static std::expected<RawStdin, std::error_code> enter();
    RawStdin(RawStdin&& other) noexcept;
    RawStdin& operator=(RawStdin&&) = delete;
    RawStdin(const RawStdin&) = delete;
    ~RawStdin();

    // One byte; none at end of input. Interrupted reads are retried.
    std::expected<std::optional<unsigned char>, std::error_code> read_byte() const;

  private:
    RawStdin() = default;
    struct Saved;
    Saved* saved_ = nullptr;
};

}  // namespace vyn::sys
