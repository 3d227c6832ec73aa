#pragma once
// Bounded runs of commands on an adapter's behalf: a command template (a
// section's command, or one of the command line's own) run to its exit within a
// budget, with both outputs captured and optional bytes on standard input. Used
// by the role runner, the command line's adapter and archive steps and the live
// context pipeline. Nothing runs through a shell: the first word is the program.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/runtime/exec/command_template.hpp"
#include "vyn/runtime/exec/runtime_error.hpp"

namespace vyn::sys {
struct PipedProcess;
}

namespace vyn::runtime {

// A process that ran to its exit within its budget.
struct RoleOutput {
    std::string stdout;  // everything it wrote there, unconverted
    std::string stderr;
    // Absent when a signal ended the process: it then has no exit code.
    std::optional<std::int32_t> exit_code;

    friend bool operator==(const RoleOutput&, const RoleOutput&) = default;
};

// Exactly when the process exited with 0.
bool output_succeeded(const RoleOutput& output);

// Waits for a child started with piped outputs (and, when `input` is to be
// delivered, a piped standard input) until it exits or `budget` runs out,
// polling every 20 ms; reads both outputs on their own threads and writes
// `input` on a third. At the budget the child's process group is killed and
// `Timeout` names `command`; a failed exit query is `Spawn`, and the group is
// killed then too: no run is ever left behind.
std::expected<RoleOutput, RuntimeError> wait_bounded(sys::PipedProcess child, std::chrono::nanoseconds budget,
                                                     std::string_view command, std::string input = {});

// Expands the template (split first, so a value stays inside its own word),
// resolves the program against `install_dir` when given, and runs it with the
// caller's environment and working directory. `input`, when given, is written
// to its standard input; otherwise that is the null device. Messages show the
// expanded words joined by spaces, with `{link_token}` in place of its value.
std::expected<RoleOutput, RuntimeError> run_command_template(
    std::string_view command_template, const TemplateVars& vars, std::chrono::nanoseconds budget,
    std::optional<std::string> input, const std::optional<std::filesystem::path>& install_dir);

std::expected<RoleOutput, RuntimeError> run_command_template_plain(std::string_view command_template,
                                                                   const TemplateVars& vars,
                                                                   std::chrono::nanoseconds budget,
                                                                   std::optional<std::string> input);

// The variables a command's text is shown with in messages: a per-link
// credential is shown as its placeholder, never as its value.
TemplateVars message_template_vars(const TemplateVars& vars);

}  // namespace vyn::runtime
