/*
 * Decides whether output may carry colour, and turns lightly marked-up help text into terminal
 * text. The colour decision joins environment variables with whether the stream is a terminal:
 * stream_use_color gathers these inputs, and color_policy and console_permits_color judge them
 * from their arguments alone. style_guidance_text walks its input from left to right, strips
 * heading, bold, code and link marks whether or not colour is on, and calls itself for the text
 * inside headings and bold spans.
 */
#include "vyn/cli/core/helpfmt.hpp"

#include "vyn/proto/emit.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli {

namespace {

constexpr std::string_view esc = "\x1b";
constexpr std::string_view bold_on = "\x1b[1m";
constexpr std::string_view bold_off = "\x1b[22m";
constexpr std::string_view cyan_on = "\x1b[36m";
constexpr std::string_view cyan_off = "\x1b[39m";

// A variable whose value is not text counts as unset.
std::optional<std::string> text_env(const char* name) {
    auto value = sys::env_var(name);
    if (value && !proto::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

bool stream_use_color(sys::StdStream stream) {
    const bool terminal = sys::std_is_terminal(stream);
    // NO_COLOR counts by being present, whatever its value, while the two CLICOLOR variables are
    // judged by their text.
    const bool policy = color_policy(terminal, sys::env_var("NO_COLOR").has_value(), text_env("CLICOLOR"),
                                     text_env("CLICOLOR_FORCE"));
    // No mode needs switching on a Linux terminal; a pipe or a file is simply
    // not a console, which forced colour still reaches.
    return console_permits_color(policy, terminal ? ConsoleState::Enabled : ConsoleState::NotConsole);
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool color_policy(bool is_terminal, bool no_color, const std::optional<std::string>& clicolor,
                  const std::optional<std::string>& clicolor_force) {
    // The order of the tests is the precedence: CLICOLOR_FORCE set to "1" gives colour even with
    // NO_COLOR present and output going to a pipe, while an empty value or "0" falls through to
    // the tests below.
    if (clicolor_force && !clicolor_force->empty() && *clicolor_force != "0") return true;
    if (no_color) return false;
    if (clicolor && *clicolor == "0") return false;
    return is_terminal;
}

bool console_permits_color(bool policy, ConsoleState state) {
    // Failed is the one state that vetoes colour; NotConsole must pass, or forced colour could not
    // reach a pipe.
    return policy && state != ConsoleState::Failed;
}

bool stdout_use_color() {
    return stream_use_color(sys::StdStream::Out);
}

bool stderr_use_color() {
    return stream_use_color(sys::StdStream::Err);
}

std::size_t utf8_char_width(unsigned char byte) {
    if (byte <= 0x7F) return 1;
    if (byte >= 0xC0 && byte <= 0xDF) return 2;
    if (byte >= 0xE0 && byte <= 0xEF) return 3;
    if (byte >= 0xF0 && byte <= 0xF7) return 4;
    // Continuation bytes (80 to BF) and bytes from F8 up count as one, so a caller stepping by
    // this width still moves forward on malformed text.
    return 1;
}

std::optional<std::size_t> find_closing_delimiter(std::string_view text, std::size_t start,
                                                  std::string_view delim) {
    if (start > text.size()) return std::nullopt;
    // Just the first delimiter found is considered; if the span up to it breaks the wrapping rule,
    // no later one is tried.
    const std::size_t at = text.find(delim, start);
    if (at == std::string_view::npos) return std::nullopt;
    // A span may wrap only onto an indented continuation line.
    for (std::size_t i = start; i < at; ++i) {
        if (text[i] != '\n') continue;
        // A line break right before the delimiter has no continuation line after it, so the span
        // is refused.
        if (i + 1 >= at) return std::nullopt;
        if (text[i + 1] != ' ' && text[i + 1] != '\t') return std::nullopt;
    }
    return at;
}

std::string style_guidance_text(std::string_view text, bool color) {
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == esc[0]) {
            // An escape sequence already in the text is copied whole, up to and including its
            // first letter. Otherwise its "[" could be taken for the start of a link below.
            if (i + 1 < text.size() && text[i + 1] == '[') {
                std::size_t end = i + 2;
                while (end < text.size() && !is_ascii_letter(text[end]))
                    ++end;
                end = end < text.size() ? end + 1 : end;
                out.append(text.substr(i, end - i));
                i = end;
            } else {
                out += c;
                ++i;
            }
            continue;
        }
        // The start of a line is judged by the output so far, not by the input position.
        if (c == '#' && (out.empty() || out.back() == '\n')) {
            std::size_t run = 0;
            while (i + run < text.size() && text[i + run] == '#')
                ++run;
            const std::size_t after = i + run;
            // Seven marks, or a mark with no blank after it as in "#1", stay literal: the first
            // "#" is copied below, and the next one no longer stands at a line start.
            if (run <= 6 && after < text.size() && (text[after] == ' ' || text[after] == '\t')) {
                std::size_t from = after;
                while (from < text.size() && (text[from] == ' ' || text[from] == '\t'))
                    ++from;
                std::size_t to = text.find('\n', from);
                if (to == std::string_view::npos) to = text.size();
                const std::string heading = style_guidance_text(text.substr(from, to - from), color);
                if (color) {
                    out += bold_on;
                    out += heading;
                    out += bold_off;
                } else {
                    out += heading;
                }
                // The line break itself is left for the plain copy below, which puts it in the
                // output and so lets the next line be seen as a line start.
                i = to;
                continue;
            }
        }
        if (c == '*' && i + 1 < text.size() && text[i + 1] == '*') {
            auto close = find_closing_delimiter(text, i + 2, "**");
            // An empty span such as "****" is not bold and keeps its asterisks. For "**a**" at 0
            // the close is 3, the inner text is one byte at 2, and reading goes on at 5.
            if (close && *close > i + 2) {
                const std::string inner = style_guidance_text(text.substr(i + 2, *close - i - 2), color);
                if (color) {
                    out += bold_on;
                    out += inner;
                    out += bold_off;
                } else {
                    out += inner;
                }
                i = *close + 2;
                continue;
            }
        }
        if (c == '`') {
            auto close = find_closing_delimiter(text, i + 1, "`");
            if (close && *close > i + 1) {
                // Code is copied as it stands, without the recursive call, so asterisks inside
                // backticks survive.
                const std::string_view inner = text.substr(i + 1, *close - i - 1);
                if (color) {
                    out += cyan_on;
                    out += inner;
                    out += cyan_off;
                } else {
                    out += inner;
                }
                i = *close + 1;
                continue;
            }
        }
        if (c == '[') {
            auto close = find_closing_delimiter(text, i + 1, "]");
            // The "(" must follow the "]" directly. "[docs](u)" leaves "docs" and drops the
            // target; a bracketed word alone keeps its brackets.
            if (close && *close + 1 < text.size() && text[*close + 1] == '(') {
                if (auto paren = find_closing_delimiter(text, *close + 2, ")")) {
                    out += text.substr(i + 1, *close - i - 1);
                    i = *paren + 1;
                    continue;
                }
            }
        }
        std::size_t width = utf8_char_width(static_cast<unsigned char>(c));
        // A character cut off by the end of the text is copied as far as it goes.
        if (i + width > text.size()) width = text.size() - i;
        out.append(text.substr(i, width));
        i += width;
    }
    return out;
}

std::string paint(std::string_view text, std::string_view sgr_code, bool on) {
    if (!on) return std::string(text);
    std::string out;
    out.reserve(text.size() + sgr_code.size() + 8);
    out += esc;
    out += '[';
    out += sgr_code;
    out += 'm';
    out += text;
    // This code resets all attributes, so styling begun before the painted text ends here as well.
    out += "\x1b[0m";
    return out;
}

bool outcome_line_color() {
    // FORCE_COLOR set to "0" does not forbid colour; it merely leaves the decision to NO_COLOR and
    // the terminal test.
    if (auto force = sys::env_var("FORCE_COLOR"); force && *force != "0") return true;
    return !sys::env_var("NO_COLOR") && sys::std_is_terminal(sys::StdStream::Err);
}

void print_outcome_line(std::string_view text) {
    (void)proto::emit_line(paint(text, "94", outcome_line_color()));
}

}  // namespace vyn::cli
