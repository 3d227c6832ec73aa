// Whether the program in the remote terminal asked for mouse reports, in
// which encoding, and for bracketed paste. The interactive loop watches the
// session's output for the DEC private mode sequences that switch them (1000,
// 1002 and 1003: tracking; 1006: SGR encoding; 2004: bracketed paste) and
// keeps flags the key reader and the loop read; the output itself passes
// unchanged. A screen repainted on attaching ends with the paste mode, so it
// is known before the program next switches it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/proto/limits.hpp"

namespace vyn::cli::rc {

struct MouseModes {
    std::atomic<bool> tracking{false};
    std::atomic<bool> sgr{false};
    std::atomic<bool> bracketed_paste{false};
    // Set before the session starts when rc switched bracketed paste on at its
    // own terminal, so that a paste reaches it as one whatever the remote
    // program asked for: the remote program switching it off there through its
    // output is then undone.
    bool console_brackets = false;
};

inline constexpr std::string_view console_bracketed_paste_on = "\x1b[?2004h";

// The most bytes of a sequence cut at a chunk's end kept for the next chunk.
inline constexpr std::size_t mouse_mode_tail_max = proto::limits::mode_sequence_tail;

struct DecPrivateMode {
    enum class Kind { Modes, Incomplete, NotMode } kind = Kind::NotMode;
    std::vector<std::uint16_t> modes;  // Modes
    std::size_t length = 0;            // Modes: the sequence's bytes
    bool set = false;                  // Modes: "h" (set) or "l" (reset)
    bool operator==(const DecPrivateMode&) const = default;
};

// `bytes` start at an ESC: ESC [ ? numbers separated by ";" then "h" or "l".
DecPrivateMode parse_dec_private_mode(std::string_view bytes);
void apply_mouse_mode(MouseModes& modes, std::uint16_t mode, bool set);
// Updates the flags from one chunk of output and the tail held from the last.
// When the chunk switched bracketed paste off and the program did not switch
// it on again before the chunk's end: the offset in `chunk` just past that
// switch, where a client that keeps it on says so again (so its own sequence
// never lands inside the program's text that follows in the same chunk).
std::optional<std::size_t> track_mouse_modes(MouseModes& modes, std::string& pending_tail, std::string_view chunk);

}  // namespace vyn::cli::rc
