// Program entry: every start of the executable runs its command on the
// "vyn-cli" thread with a large stack and ends with the command's exit code.
// A failed print on a closed pipe ends the process silently with 0; any other
// failure escaping the command ends it with 101 after a one-line report.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "vyn/sys/thread.hpp"

namespace vyn::cli {

inline constexpr std::string_view cli_thread_name = "vyn-cli";
inline constexpr std::size_t cli_thread_stack_bytes = 16 * 1024 * 1024;
inline constexpr int panic_exit_code = 101;

// The unrecoverable-error path of the command line: a text that unwinds the
// command thread and turns into exit code 101.
struct Panic : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// True when `message` reports a failed print on a pipe whose reader has gone.
bool is_closed_pipe_panic(std::string_view message);

// Makes every later panic check for a closed-pipe print failure first and end
// the process silently with 0 when it is one. Call before any other thread.
void install_pipe_quiet_panic_hook();

// Raises a panic with `message` (the hook runs first, on this thread).
[[noreturn]] void panic(std::string message);

// Whole writes to stdout and stderr. A failure panics with
// "failed printing to stdout: {error} (os error {errno})".
void print_stdout(std::string_view text);
void print_stderr(std::string_view text);

using CommandFn = std::function<int()>;
using ThreadStarter = std::function<std::expected<sys::StackThread, std::error_code>(
    std::string name, std::size_t stack_bytes, std::function<void()> body)>;

// Runs `command` on the "vyn-cli" thread, which ends the process with the
// command's value; returns 101 when the command panicked. When the thread
// cannot be started, prints the CLI_STACK_FALLBACK line and runs the command
// here, returning its value (101 when it panics). `start` is the thread
// starter, replaceable so that a test can make it fail.
int run_on_cli_thread(CommandFn command, ThreadStarter start = sys::start_thread_here);

// The program's main routine: the hook, then the command line on its thread
// with `command`, then exit with the result. Never returns.
[[noreturn]] void program_main(CommandFn command);

}  // namespace vyn::cli
