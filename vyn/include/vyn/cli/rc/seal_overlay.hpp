// The short numeric code a person types at the rc client (the engine room's
// bring-up code, a seal ceremony's time code), and the overlay a seal ceremony
// lays over the top rows of the console: the directive to seal, where it
// goes, the code field and a status line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/rc/console_events.hpp"

namespace vyn::cli::rc {

// ---- The code-entry line editor -----------------------------------------------------

inline constexpr std::size_t code_entry_max_digits = 12;

struct CodeEntry {
    enum class Kind { Continue, Submit, Cancel } kind = Kind::Continue;
    std::string text;  // Continue: the new text; Submit: the code
    bool operator==(const CodeEntry&) const = default;
};

// One key: digits (at most 12), Backspace, Enter (only on a non-empty text),
// Esc and Ctrl+C (cancel); every other key leaves the text as it is.
CodeEntry code_entry_step(std::string_view text, const KeyEvent& key);

// ---- The overlay ------------------------------------------------------------------

struct OverlayEnrollKey {
    std::string pubkey_hex;
    std::string backend_kind;
    bool operator==(const OverlayEnrollKey&) const = default;
};

// The open ceremony as the overlay shows it.
struct OverlayState {
    std::string content;  // the directive, decoded
    std::string subnet;
    std::optional<std::string> destination;
    std::string code;
    std::string status;
    std::optional<OverlayEnrollKey> enrolling;
    std::uint64_t scroll = 0;  // the first content line shown
    bool offer_enroll = false;
};

// rows / 2 - 4 on a console of at least 8 rows, else 0; at least 1.
std::uint64_t overlay_content_rows(std::uint16_t rows);

// The text cut at line feeds (one carriage return before each dropped) and
// each piece into runs of `width` characters; an empty piece is one empty line.
// Control characters and bytes that are not UTF-8 show as U+FFFD, so a
// directive cannot move the cursor or redraw what the person reads.
std::vector<std::string> wrap_lines(std::string_view text, std::size_t width);

std::string seal_overlay_draw(const OverlayState& state, std::uint16_t rows, std::uint16_t cols);
std::string seal_overlay_clear(std::string_view content, std::uint16_t rows, std::uint16_t cols);

// A chunk of typed bytes for the code field: a lone ESC cancels; a chunk that
// starts with ESC (an arrow key, say) changes nothing; otherwise each byte is
// a key for the editor, up to the first that submits or cancels.
CodeEntry seal_code_feed(std::string_view code, std::string_view bytes);

}  // namespace vyn::cli::rc
