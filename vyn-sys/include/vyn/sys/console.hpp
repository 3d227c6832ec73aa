// The standard streams of a process that leaves its terminal: a daemon started
// in the background gives up its session and points its streams at /dev/null,
// and one whose standard error is a pipe lets go of it so the reader at the
// other end is not held open for the daemon's whole life.
#pragma once

#include <expected>
#include <system_error>

namespace vyn::sys {

// Leaves the session of a controlling terminal, when the process has one
// (setsid), and puts /dev/null on standard input, output and error.
std::expected<void, std::error_code> detach_from_terminal();

// Puts /dev/null on standard input, output and error.
std::expected<void, std::error_code> null_std_streams();

// True when standard error is a pipe (or a socket used as one).
bool stderr_is_pipe();

}  // namespace vyn::sys
