#pragma once
// The error of expanding a command template and of running a command on an
// adapter's behalf; each kind prints one line.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyn::runtime {

struct RuntimeError {
    enum class Kind : std::uint8_t { UnknownKey, EmptyCommand, NoRole, Spawn, Timeout } kind;
    std::string key;                     // UnknownKey
    std::string command;                 // UnknownKey, Timeout: the command as the message names it
    std::string role;                    // NoRole
    std::string detail;                  // Spawn: the operating system's text
    std::chrono::nanoseconds budget{0};  // Timeout

    static RuntimeError unknown_key(std::string key, std::string command) {
        return {Kind::UnknownKey, std::move(key), std::move(command), {}, {}, {}};
    }
    static RuntimeError empty_command() { return {Kind::EmptyCommand, {}, {}, {}, {}, {}}; }
    static RuntimeError no_role(std::string role) { return {Kind::NoRole, {}, {}, std::move(role), {}, {}}; }
    static RuntimeError spawn(std::string detail) { return {Kind::Spawn, {}, {}, {}, std::move(detail), {}}; }
    static RuntimeError timeout(std::string command, std::chrono::nanoseconds budget) {
        return {Kind::Timeout, {}, std::move(command), {}, {}, budget};
    }

    // "no value for substitution key {<key>} in command: <cmd>",
    // "command template produced an empty command",
    // "manifest declares no [session.<role>] role",
    // "failed to spawn session: <error>",
    // "bounded invocation timed out after <budget> (killed): <cmd>".
    std::string text() const;

    friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

inline std::string fmt_runtime_error(const RuntimeError& e) {
    return e.text();
}

// A duration with its unit: whole seconds as "90s", a fraction as "1.5s", and
// under a second in ms, µs or ns ("250ms", "1.5µs").
std::string format_budget(std::chrono::nanoseconds d);

}  // namespace vyn::runtime
