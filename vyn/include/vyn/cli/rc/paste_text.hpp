// Pasted text as `vyn rc` hands it to the remote program. A paste is whatever
// the person copied, and a copy from a web page can hold bytes that a
// terminal program reads as keys: an ESC [201~ ends the paste brackets early
// and what follows it is typed, a CR after it runs the line. So a paste goes
// out as text only (the line breaks and tabs of the copy kept, every other
// control character and every escape sequence's introducer dropped), inside
// ESC [200~ ... ESC [201~ when the remote program asked for bracketed paste,
// and as the bare text when it did not, as a terminal pastes.
#pragma once

#include <string>
#include <string_view>

namespace vyn::cli::rc {

// `text` without ESC, the other C0 controls but tab, LF and CR, DEL, the C1
// controls (U+0080..U+009F, the 8-bit CSI among them) and bytes that are no
// UTF-8; every other character kept as it is.
std::string paste_neutralised(std::string_view text);

// What a paste sends: the neutralised text, in the paste brackets when
// `bracketed`; empty when nothing of the text is left to send.
std::string paste_for_program(std::string_view text, bool bracketed);

}  // namespace vyn::cli::rc
