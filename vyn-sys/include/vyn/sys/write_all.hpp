#pragma once
// Writing a whole buffer to a descriptor, the way every emitter of the program
// needs it: one logical write that either lands completely or reports why not.

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>
#include <system_error>

namespace vyn::sys {

// Writes every byte of `bytes` to `fd`, retrying after interruptions and short
// writes. A closed reader (EPIPE) or any other failure comes back as its errno;
// nothing is raised. The process ignores SIGPIPE, so a broken pipe is an
// ordinary error value here, not a signal.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// How far a stoppable write got.
struct StoppableWrite {
    std::size_t written = 0;
    bool stopped = false;  // the wake descriptor turned readable first
};

// Writes every byte of `bytes` to `fd` unless `wake_fd` (-1: none) turns
// readable first. The writer waits for room with poll rather than in the write
// itself, and writes at most PIPE_BUF bytes after each wait, so a reader that
// has stopped reading never keeps it from seeing the wake. Before its first
// wait for room, `before_wait` runs (when given): the caller may settle what
// it has written so far before it may wait for long. Errors as write_all's.
std::expected<StoppableWrite, std::error_code> write_all_stoppable(int fd, std::string_view bytes,
                                                                   int wake_fd,
                                                                   const std::function<void()>& before_wait);

}  // namespace vyn::sys
