#pragma once
// Writing a whole buffer to a descriptor, the way every emitter of the program
// needs it: one logical write that either lands completely or reports why not.

#include <expected>
#include <string_view>
#include <system_error>

namespace vyn::sys {

// Writes every byte of `bytes` to `fd`, retrying after interruptions and short
// writes. A closed reader (EPIPE) or any other failure comes back as its errno;
// nothing is raised. The process ignores SIGPIPE, so a broken pipe is an
// ordinary error value here, not a signal.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

}  // namespace vyn::sys
