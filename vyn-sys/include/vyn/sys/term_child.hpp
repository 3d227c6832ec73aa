// Child processes of the terminal-hosting module: the piped spawn of helper
// programs, waiting for and signalling one's own children, and the blocking
// read that a reader thread can be woken from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vyn/sys/fd.hpp"

namespace vyn::sys {

// One end of a pipe (or any descriptor read and written whole). Move-only.
class PipeEnd {
  public:
    PipeEnd() = default;
    explicit PipeEnd(int fd) noexcept : fd_(fd) {}

    int fd() const noexcept { return fd_.get(); }
    bool is_open() const noexcept { return fd_.valid(); }
    void close() noexcept { fd_.reset(); }

    // 0 at end of input.
    std::expected<std::size_t, std::error_code> read(std::span<char> buffer) const;
    std::expected<void, std::error_code> write_all(std::string_view bytes) const;
    // Reads that find nothing fail at once (would_block) instead of waiting;
    // only this end's own description changes, not the other end's.
    std::expected<void, std::error_code> set_nonblocking() const;

  private:
    Fd fd_;
};

struct PipedChild {
    PipeEnd stdin_pipe;   // our writing end of the child's standard input
    PipeEnd stdout_pipe;  // our reading end of its standard output
    int pid = 0;
};

// Starts `program` (a path) with argv, its standard input and output on pipes
// and its standard error shared with ours, or on `errors_to` (a new file, 0600,
// which must not exist yet, opened for appending in the child alone so that
// we hold no descriptor of it), in a
// process group of its own (so that a signal meant for our group does not
// reach it, and it can be ended with the programs it started), with default
// signal dispositions.
std::expected<PipedChild, std::error_code> spawn_piped(const std::filesystem::path& program,
                                                       const std::vector<std::string>& argv,
                                                       const std::optional<std::filesystem::path>& errors_to = {});

// Exit status of a reaped child: its exit code, or 128+n for signal n.
using ExitStatus = std::int32_t;

// Blocks until the child has ended without reaping it, so that its id cannot
// be reused while someone may still signal it.
std::expected<void, std::error_code> child_wait_ended(int pid);
// Reaps the child, blocking until it ends.
std::expected<ExitStatus, std::error_code> child_reap(int pid);
// Reaps the child when it has ended; nothing while it runs.
std::expected<std::optional<ExitStatus>, std::error_code> child_try_reap(int pid);
// Sends `signal` to the child's process group (the child leads one), and to
// the child alone when the group is already gone.
std::expected<void, std::error_code> child_signal_group(int pid, int signal);

// Wakes a thread that blocks in wait_readable. Close-on-exec eventfd.
class WakeEvent {
  public:
    static std::expected<WakeEvent, std::error_code> create();

    void signal() const noexcept;
    // Takes back every signal so far: a wait after it blocks until the next.
    void drain() const noexcept;
    int fd() const noexcept { return fd_.get(); }

  private:
    explicit WakeEvent(int fd) noexcept : fd_(fd) {}
    Fd fd_;
};

// Blocks until `fd` is readable (or finished), or until `wake` is signalled.
// Answers true when `fd` is ready, false when woken.
std::expected<bool, std::error_code> wait_readable(int fd, const WakeEvent& wake);

// Blocks until `fd` is readable (a process handle: its process ended) or the
// bound passes; true when it is.
std::expected<bool, std::error_code> wait_readable_for(int fd, std::chrono::milliseconds bound);

// Names the calling thread (cut to the 15 characters Linux keeps).
void thread_set_name(std::string_view name);

}  // namespace vyn::sys
