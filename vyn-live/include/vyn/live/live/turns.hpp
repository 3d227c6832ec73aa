// The echo and psyche turns of a long-running agent: the adapter's
// `[session.echo_commune]` role summarises the agent's recent history into a
// brief, and its `[session.psyche_resume]` role lets the psyche session answer
// one. Both run bounded in time; their output is hostile text, kept to a
// bounded size with control characters replaced before anyone reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/live/live/live_hooks.hpp"
#include "vyn/runtime/exec/command_template.hpp"
#include "vyn/runtime/exec/runtime_error.hpp"

namespace vyn::runtime {
class RoleRunner;
}

namespace vyn::live {

inline constexpr std::string_view echo_role = "echo_commune";
inline constexpr std::string_view psyche_role = "psyche_resume";

struct EchoError {
    enum class Kind : std::uint8_t { Spawn, Exited, Route } kind = Kind::Spawn;
    std::optional<runtime::RuntimeError> cause;  // Spawn
    std::optional<std::int32_t> exit_code;       // Exited
    std::string detail;                          // Exited: its standard error; Route: the I/O error's text
    // "echo-commune spawn failed: <cause>", "echo-commune exited <code>: <stderr>",
    // "routing the echo brief into the context store failed: <cause>".
    std::string text() const;
};
bool echo_error_is_timeout(const EchoError& error);

struct PsycheTurnError {
    enum class Kind : std::uint8_t { RuntimeFailure, Exited, NoStdout } kind = Kind::RuntimeFailure;
    std::optional<runtime::RuntimeError> cause;  // RuntimeFailure
    std::optional<std::int32_t> exit_code;       // Exited
    std::string stderr_text;                     // Exited
    std::string stdout_text;                     // Exited
    std::string text() const;
};
bool psyche_turn_is_timeout(const PsycheTurnError& error);

// "Some(<n>)", or "None" without a code.
std::string exit_code_text(std::optional<std::int32_t> code);

// Replaces every control character but line feed and tab (C0, DEL, C1) and
// every ill-formed byte by U+FFFD, after cutting the bytes to `max_bytes` at
// a character boundary.
std::string live_scrub_output(std::string_view bytes, std::size_t max_bytes);

// "Source: echo-commune\n", the trimmed brief, "\n"; a context row is
// appended for the endpoint on success.
std::expected<std::string, EchoError> run_echo_commune(const runtime::RoleRunner& runner, const LiveHooks& hooks,
                                                       std::string_view id, const runtime::TemplateVars& vars,
                                                       const std::vector<std::string>& history,
                                                       std::chrono::nanoseconds timeout);

// The psyche's answer, its standard output unchanged but for scrubbing.
std::expected<std::string, PsycheTurnError> run_psyche_resume(const runtime::RoleRunner& runner,
                                                              const runtime::TemplateVars& vars,
                                                              std::string_view brief,
                                                              std::chrono::nanoseconds timeout);

// The trimmed text, "<EMPTY>" for none, or "…" and about its last 500 bytes.
std::string stdout_tail(std::string_view text);

struct PsycheReply {
    enum class Kind : std::uint8_t { Reply, Notify } kind = Kind::Reply;
    std::string body;
    bool operator==(const PsycheReply&) const = default;
};
// The `reply` and `notify` EVENT lines of an answer, in order.
std::vector<PsycheReply> parse_psyche_replies(std::string_view answer);

}  // namespace vyn::live
