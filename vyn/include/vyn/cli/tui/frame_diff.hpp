// The bytes that bring a terminal from one frame to the next: cursor moves,
// SGR styles and characters for the cells that changed only. The escape
// sequences are the plain ECMA-48/xterm ones every terminal in use speaks.
#pragma once

#include <string>

#include "vyn/cli/tui/buffer.hpp"

namespace vyn::cli::tui {

// The SGR sequence that sets exactly this style (a reset first).
std::string sgr_sequence(const Style& style);

// From `previous` to `next`; a whole repaint (the screen cleared first) when
// there is no previous frame or its size differs. Ends with the style reset.
std::string frame_diff(const Buffer* previous, const Buffer& next);

}  // namespace vyn::cli::tui
