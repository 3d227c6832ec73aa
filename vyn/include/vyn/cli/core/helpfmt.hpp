// Colour on the command line: whether a standard stream may carry colour, the
// small markup of guidance and help texts (headings, **bold**, `code`, links)
// rendered as terminal styles or stripped to plain text, `paint`, and the blue
// outcome line of the messaging commands. Nothing is cached: every call reads
// the environment and the stream again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::cli {

// CLICOLOR_FORCE (set, not empty, not "0") forces colour; else NO_COLOR (by its
// presence) forbids it; else CLICOLOR "0" forbids it; else colour exactly on a
// terminal. Values that are not valid UTF-8 count as unset.
bool color_policy(bool is_terminal, bool no_color, const std::optional<std::string>& clicolor,
                  const std::optional<std::string>& clicolor_force);

// What a stream's terminal mode allows. A Linux terminal needs nothing turned
// on, so a stream is either an enabled terminal or not a console.
enum class ConsoleState { Enabled, Failed, NotConsole };
bool console_permits_color(bool policy, ConsoleState state);

bool stdout_use_color();
bool stderr_use_color();

// Markup to styles (with colour) or to plain text (without); text that is not
// markup, escape sequences included, passes through byte for byte.
std::string style_guidance_text(std::string_view text, bool color);

// The first `delim` after `start` whose enclosed part crosses a line break only
// where the break is followed by a space or a tab.
std::optional<std::size_t> find_closing_delimiter(std::string_view text, std::size_t start,
                                                  std::string_view delim);

// The length of the UTF-8 sequence a lead byte starts (1 for a stray byte).
std::size_t utf8_char_width(unsigned char byte);

// ESC "[" code "m", the text, ESC "[0m" when on; the text alone when off.
std::string paint(std::string_view text, std::string_view sgr_code, bool on);

// The outcome line of the messaging commands on standard error: bright blue
// when FORCE_COLOR is set to anything but "0", or when NO_COLOR is unset and
// standard error is a terminal; plain otherwise.
bool outcome_line_color();
void print_outcome_line(std::string_view text);

}  // namespace vyn::cli
