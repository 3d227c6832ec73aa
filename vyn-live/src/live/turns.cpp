/*
 * Runs the echo and psyche roles with a time limit and turns their results into text or typed
 * errors. Both runs follow the same order: a runner failure is reported first, then the output is
 * scrubbed, then the exit status is judged, and after that stdout is used. The error types render
 * themselves as messages, and separate predicates pick out timeouts. parse_psyche_replies takes an
 * answer text apart into its reply and notify events.
 */
#include "vyn/live/live/turns.hpp"

#include <fmt/format.h>

#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/runtime/exec/runtime.hpp"

namespace vyn::live {

namespace {

// Counts bytes of the quoted text; the leading ellipsis comes on top.
constexpr std::size_t stdout_tail_bytes = 500;

std::string turn_trim(std::string_view text) {
    return std::string(proto::trim_unicode_white_space(text));
}

// Indentation at the start is kept, unlike in turn_trim.
std::string turn_trim_end(std::string_view text) {
    const auto trimmed = proto::trim_unicode_white_space(text);
    if (trimmed.empty()) return {};
    return std::string(text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size()));
}

// Both outputs of a role scrubbed and bounded before any of their text is used.
runtime::RoleOutput turn_scrubbed(runtime::RoleOutput output) {
    // The limit applies to stdout and stderr separately, so a flood on one does not shorten the
    // other.
    output.stdout = live_scrub_output(output.stdout, proto::limits::live_role_output_bytes);
    output.stderr = live_scrub_output(output.stderr, proto::limits::live_role_output_bytes);
    return output;
}

}  // namespace

namespace {

// Callers set just the fields their kind uses; text() reads the cause for a runtime failure and
// the code and both streams for an exit.
PsycheTurnError turn_error(PsycheTurnError::Kind kind, std::optional<runtime::RuntimeError> cause = std::nullopt,
                           std::optional<std::int32_t> code = std::nullopt, std::string err = {},
                           std::string out = {}) {
    PsycheTurnError e;
    e.kind = kind;
    e.cause = std::move(cause);
    e.exit_code = code;
    e.stderr_text = std::move(err);
    e.stdout_text = std::move(out);
    return e;
}

}  // namespace

std::string exit_code_text(std::optional<std::int32_t> code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

// A missing cause leaves the bare prefix. The empty return after the switch is reached just for a
// kind value outside the listed ones.
std::string EchoError::text() const {
    switch (kind) {
        case Kind::Spawn:
            return "echo-commune spawn failed: " + (cause ? cause->text() : std::string());
        case Kind::Exited:
            return fmt::format("echo-commune exited {}: {}", exit_code_text(exit_code), turn_trim(detail));
        case Kind::Route:
            return "routing the echo brief into the context store failed: " + detail;
    }
    return {};
}

// A timeout arrives as a Spawn error, so the kind alone does not separate it from a role that
// failed to start; the runtime cause does.
bool echo_error_is_timeout(const EchoError& error) {
    return error.kind == EchoError::Kind::Spawn && error.cause &&
           error.cause->kind == runtime::RuntimeError::Kind::Timeout;
}

std::string PsycheTurnError::text() const {
    switch (kind) {
        case Kind::RuntimeFailure:
            return "psyche turn runtime: " + (cause ? cause->text() : std::string());
        case Kind::Exited:
            return fmt::format("psyche turn exited {}: {} — inner stdout tail: {}", exit_code_text(exit_code),
                               turn_trim(stderr_text), stdout_tail(stdout_text));
        case Kind::NoStdout:
            return "psyche turn produced no stdout (null-stdout shape — hazard 7.3)";
    }
    return {};
}

// Same idea as echo_error_is_timeout, with RuntimeFailure as the outer kind.
bool psyche_turn_is_timeout(const PsycheTurnError& error) {
    return error.kind == PsycheTurnError::Kind::RuntimeFailure && error.cause &&
           error.cause->kind == runtime::RuntimeError::Kind::Timeout;
}

// The bound is applied to the input before replacement. A control byte becomes the three bytes of
// U+FFFD, so the result can be longer than max_bytes.
std::string live_scrub_output(std::string_view bytes, std::size_t max_bytes) {
    if (bytes.size() > max_bytes) {
        // Steps back to a character start so the cut does not split a sequence: "abcdé" takes 6
        // bytes, and a limit of 5 leaves "abcd".
        std::size_t cut = max_bytes;
        while (cut > 0 && !proto::is_char_boundary(bytes, cut)) --cut;
        bytes = bytes.substr(0, cut);
    }
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto c = proto::utf8_decode_at(bytes, pos);
        // A carriage return that ends a line stays: it belongs to the line break.
        const bool line_end = c.ch == '\r' && pos + 1 < bytes.size() && bytes[pos + 1] == '\n';
        // Covers the C0 range except line feed, tab and a line-ending carriage return, then DEL
        // and the C1 range. An escape sequence loses its ESC and shows as plain characters. If the
        // cut above fell between a carriage return and its line feed, the return is now alone and
        // is replaced.
        const bool control = (c.ch < 0x20 && c.ch != '\n' && c.ch != '\t' && !line_end) || c.ch == 0x7F ||
                             (c.ch >= 0x80 && c.ch <= 0x9F);
        if (!c.valid || control) {
            proto::utf8_append(out, U'\uFFFD');
        } else {
            out.append(bytes.substr(pos, c.len));
        }
        // Invalid sequences advance by the decoder's length as well, so the loop relies on that
        // length being at least one.
        pos += c.len;
    }
    return out;
}

// A successful run with blank stdout is still a success here and yields the source line followed
// by an empty line; run_psyche_resume treats the same case as an error.
std::expected<std::string, EchoError> run_echo_commune(const runtime::RoleRunner& runner, const LiveHooks& hooks,
                                                       std::string_view id, const runtime::TemplateVars& vars,
                                                       const std::vector<std::string>& history,
                                                       std::chrono::nanoseconds timeout) {
    std::string input;
    for (const auto& line : history) {
        input += line;
        input += '\n';
    }
    auto run = runner.run_role_bounded(echo_role, vars, timeout, std::move(input));
    if (!run) return std::unexpected(EchoError{EchoError::Kind::Spawn, run.error(), std::nullopt, {}});
    const auto output = turn_scrubbed(std::move(*run));
    if (!runtime::output_succeeded(output))
        return std::unexpected(EchoError{EchoError::Kind::Exited, std::nullopt, output.exit_code, output.stderr});
    // Reached after the exit check, so failed runs leave no history entry. The hook gets the
    // scrubbed text before its end is trimmed.
    if (hooks.history_append) hooks.history_append(id, echo_role, output.stdout);
    return "Source: echo-commune\n" + turn_trim_end(output.stdout) + "\n";
}

std::expected<std::string, PsycheTurnError> run_psyche_resume(const runtime::RoleRunner& runner,
                                                              const runtime::TemplateVars& vars,
                                                              std::string_view brief,
                                                              std::chrono::nanoseconds timeout) {
    auto run = runner.run_role_bounded(psyche_role, vars, timeout, std::string(brief));
    if (!run) return std::unexpected(turn_error(PsycheTurnError::Kind::RuntimeFailure, run.error()));
    auto output = turn_scrubbed(std::move(*run));
    // Tested before the blank check, so a role that fails without printing is reported with its
    // exit code and stderr rather than as NoStdout.
    if (!runtime::output_succeeded(output)) {
        return std::unexpected(turn_error(PsycheTurnError::Kind::Exited, std::nullopt, output.exit_code,
                                          std::move(output.stderr), std::move(output.stdout)));
    }
    if (proto::is_blank(output.stdout)) return std::unexpected(turn_error(PsycheTurnError::Kind::NoStdout));
    return std::move(output.stdout);
}

// Blank text becomes a visible word so the error message does not end in nothing.
std::string stdout_tail(std::string_view text) {
    const auto trimmed = proto::trim_unicode_white_space(text);
    if (trimmed.empty()) return "<EMPTY>";
    if (trimmed.size() <= stdout_tail_bytes) return std::string(trimmed);
    // For 600 trimmed bytes the tail starts at byte 100. It then moves forward to a character
    // start, so the kept part can shrink below the limit but not exceed it.
    std::size_t start = trimmed.size() - stdout_tail_bytes;
    while (start < trimmed.size() && !proto::is_char_boundary(trimmed, start)) ++start;
    return "…" + std::string(trimmed.substr(start));
}

// An event has to fit on one line, since lines are parsed separately. Lines without an event and
// events of other kinds are dropped without notice; the rest keep their order.
std::vector<PsycheReply> parse_psyche_replies(std::string_view answer) {
    std::vector<PsycheReply> out;
    while (!answer.empty()) {
        const auto lf = answer.find('\n');
        // On a last line without a line feed lf is npos, which makes substr take everything left.
        auto line = answer.substr(0, lf);
        answer = lf == std::string_view::npos ? std::string_view{} : answer.substr(lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto event = proto::parse_event(line);
        if (!event || !event->kind) continue;
        if (*event->kind == "reply") {
            out.push_back({PsycheReply::Kind::Reply, std::move(event->body)});
        } else if (*event->kind == "notify") {
            out.push_back({PsycheReply::Kind::Notify, std::move(event->body)});
        }
    }
    return out;
}

}  // namespace vyn::live
