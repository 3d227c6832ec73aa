// Text that other sessions and other nodes wrote, made safe to show on a
// terminal: a message body can carry escape sequences that would move the
// cursor, retitle the window or rewrite what the user already read. Used by
// `vyn msg show`, `vyn ready` and `vyn ring` when standard output is a terminal;
// a pipe gets the bytes unchanged, since scripts read them back.
#pragma once

#include <string>
#include <string_view>

namespace vyn::msg {

// Every control character but line feed and tab as a visible escape: C0 and
// DEL as "\x1b", C1 as "\u009b", a byte that is not UTF-8 as "\xff".
// Everything else, backslashes included, is unchanged.
std::string terminal_safe(std::string_view text);

// terminal_safe when `terminal`, else the text unchanged.
std::string shown_text(std::string_view text, bool terminal);

// Whether standard output is a terminal (read once per call).
bool stdout_is_terminal();

}  // namespace vyn::msg
