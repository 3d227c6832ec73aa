#include "vyn/web/firewall/firewall_runner.hpp"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/sys/bounded_capture.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::web {

namespace {

using Clock = std::chrono::steady_clock;

// One per output stream, from its reader thread.
struct ReaderMessage {
    bool is_stdout = true;
    std::expected<std::string, std::error_code> bytes;
};

// The channel between the two readers and the runner. The readers are never
// joined: each holds the channel until it has sent, so a runner that has given
// up on them leaves nothing dangling.
struct ReaderChannel {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ReaderMessage> messages;
};

void start_reader(std::shared_ptr<ReaderChannel> channel, sys::Fd pipe, bool is_stdout) {
    std::thread([channel = std::move(channel), pipe = std::move(pipe), is_stdout]() mutable {
        auto bytes = sys::read_up_to(pipe, firewall_reader_bytes);
        // Closed before the message goes: a child still writing now fails its
        // writes instead of filling a pipe nobody reads.
        pipe.reset();
        std::lock_guard lock(channel->mu);
        channel->messages.push_back(ReaderMessage{is_stdout, std::move(bytes)});
        channel->cv.notify_all();
    }).detach();
}

std::string failed_text(std::string_view program, std::string_view what) {
    return fmt::format("{}: {}", program, what);
}

std::string_view trim_white(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// The child's group and the child: nothing of the run is left behind.
void kill_run(sys::ChildProcess& child) {
    (void)sys::kill_process_group(child.pid(), SIGKILL);
    child.kill();
    (void)child.wait_status(0xFFFFFFFF);
}

}  // namespace

std::string firewall_exit_status_text(std::optional<int> exit_code, std::optional<int> signal) {
    if (exit_code) return fmt::format("exit code: {}", *exit_code);
    return fmt::format("signal: {}", signal.value_or(0));
}

FirewallCommandRun run_firewall_command(std::string_view program, const std::vector<std::string>& args,
                                        std::chrono::nanoseconds limit) {
    const auto deadline = Clock::now() + limit;
    sys::SpawnSpec spec;
    spec.program = std::string(program);
    spec.args = args;
    auto started = sys::spawn_piped_process(std::move(spec), /*with_input=*/false);
    if (!started) return {std::unexpected(failed_text(program, started.error().message())), false};
    sys::PipedProcess piped = std::move(*started);

    auto channel = std::make_shared<ReaderChannel>();
    start_reader(channel, std::move(piped.output), true);
    start_reader(channel, std::move(piped.error), false);

    sys::WaitStatus status;
    for (;;) {
        auto waited = piped.process.wait_status(0);
        if (!waited) {
            kill_run(piped.process);
            return {std::unexpected(failed_text(program, "waiting failed: " + waited.error().message())), false};
        }
        if (*waited) {
            status = **waited;
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            kill_run(piped.process);
            return {std::unexpected(failed_text(program, "firewall command timed out")), true};
        }
        // Waits on the child's exit, so an exit is seen at once; the step only
        // bounds how late the deadline is noticed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        (void)piped.process.await_end(static_cast<std::uint32_t>(
            std::max<std::int64_t>(1, std::min<std::int64_t>(firewall_wait_step.count(), left.count()))));
    }

    std::string out, err;
    for (int taken = 0; taken < 2; ++taken) {
        std::unique_lock lock(channel->mu);
        if (!channel->cv.wait_until(lock, deadline, [&] { return !channel->messages.empty(); }))
            return {std::unexpected(failed_text(program, "firewall output did not complete")), false};
        ReaderMessage message = std::move(channel->messages.front());
        channel->messages.pop_front();
        lock.unlock();
        if (!message.bytes)
            return {std::unexpected(failed_text(program, "reading output: " + message.bytes.error().message())),
                    false};
        if (message.bytes->size() > firewall_capture_bytes)
            return {std::unexpected(failed_text(
                        program, fmt::format("firewall output exceeded {} bytes", firewall_capture_bytes))),
                    false};
        if (!proto::is_valid_utf8(*message.bytes))
            return {std::unexpected(failed_text(program, "non-UTF-8 output")), false};
        (message.is_stdout ? out : err) = std::move(*message.bytes);
    }
    if (status.exit_code == 0) return {std::move(out), false};
    return {std::unexpected(fmt::format("{}: exit {}: {}", program,
                                        firewall_exit_status_text(status.exit_code, status.signal),
                                        trim_white(err))),
            false};
}

std::string firewall_trace_line(std::string_view leg, std::string_view program, std::uint64_t wall_ms,
                                const FirewallCommandRun& run) {
    const std::string_view outcome = run.killed ? "killed" : run.output ? "completed" : "failed";
    return fmt::format("bootstrap-firewall leg={} program={} wall_ms={} outcome={}", leg, program, wall_ms, outcome);
}

std::expected<std::string, std::string> run_firewall_leg(std::string_view leg, std::string_view program,
                                                         const std::vector<std::string>& args,
                                                         std::chrono::nanoseconds limit, const FirewallTrace& trace) {
    const auto start = Clock::now();
    FirewallCommandRun run = run_firewall_command(program, args, limit);
    const auto wall =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    const std::string line = firewall_trace_line(leg, program, wall, run);
    if (trace)
        trace(line);
    else
        (void)proto::emit_line(line);
    return std::move(run.output);
}

}  // namespace vyn::web
