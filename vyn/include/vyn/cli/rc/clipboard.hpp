// The right-click paste of `vyn rc`: the desktop clipboard's text, sent to the
// remote terminal as one paste (see paste_text.hpp). The clipboard is read
// through the desktop's own tool (`wl-paste` under Wayland, `xclip` under X),
// when one is there; without either there is no text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyn::cli::rc {

// The clipboard's text, or none (no tool, no text, or it did not answer in a second).
std::optional<std::string> clipboard_read_text();

// What a right click pastes: none for no text or an empty one.
std::optional<std::string> rc_paste_clipboard();

}  // namespace vyn::cli::rc
