#include "vyn/cli/core/entry.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <optional>

#include "vyn/proto/emit.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli {

namespace {

std::atomic<bool> hook_installed{false};

void run_hook(std::string_view message) {
    if (hook_installed.load() && is_closed_pipe_panic(message)) sys::exit_process_now(0);
}

void print_or_panic(sys::StdStream stream, std::string_view text) {
    auto written = sys::write_std(stream, text);
    if (written) return;
    const std::error_code& ec = written.error();
    panic(fmt::format("failed printing to {}: {} (os error {})",
                      stream == sys::StdStream::Out ? "stdout" : "stderr", ec.message(), ec.value()));
}

// The one-line report of a command that panicked, named after its thread.
// The report itself must not panic again: its write failure is ignored.
void report_panic(std::string_view thread, std::string_view message) {
    (void)proto::emit_line(fmt::format("thread '{}' panicked: {}", thread, message));
}

// Runs the command and turns an escaping failure into its message; the
// closed-pipe rule applies to failures raised without panic() too.
std::optional<int> run_guarded(const CommandFn& command, std::string_view thread) {
    std::string message;
    try {
        return command();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message.clear();  // a payload that is not a text reports as empty
    }
    run_hook(message);
    report_panic(thread, message);
    return std::nullopt;
}

}  // namespace

bool is_closed_pipe_panic(std::string_view message) {
    std::string lower(message);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("failed printing to std") == std::string::npos) return false;
    for (std::string_view marker : {"broken pipe", "pipe is being closed", "os error 232", "os error 32"})
        if (lower.find(marker) != std::string::npos) return true;
    return false;
}

void install_pipe_quiet_panic_hook() {
    sys::ignore_sigpipe();
    hook_installed.store(true);
}

void panic(std::string message) {
    run_hook(message);
    throw Panic(std::move(message));
}

void print_stdout(std::string_view text) {
    print_or_panic(sys::StdStream::Out, text);
}
void print_stderr(std::string_view text) {
    print_or_panic(sys::StdStream::Err, text);
}

int run_on_cli_thread(CommandFn command, ThreadStarter start) {
    auto thread = start(std::string(cli_thread_name), cli_thread_stack_bytes, [&command] {
        // The command thread ends the process itself; it only comes back to
        // the joining main thread after a panic.
        if (auto code = run_guarded(command, cli_thread_name)) sys::exit_process(*code);
    });
    if (thread) {
        thread->join();
        return panic_exit_code;
    }
    proto::emit_line(fmt::format("CLI_STACK_FALLBACK: {} — running on the main thread's smaller stack",
                                 thread.error().message()));
    return run_guarded(command, "main").value_or(panic_exit_code);
}

void program_main(CommandFn command) {
    install_pipe_quiet_panic_hook();
    sys::exit_process(run_on_cli_thread(std::move(command)));
}

}  // namespace vyn::cli
