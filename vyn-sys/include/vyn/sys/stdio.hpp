// Whole writes to the standard streams, for callers that must learn when
// the reader has gone (a closed pipe) instead of losing output silently.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "vyn/sys/write_all.hpp"

namespace vyn::sys {

enum class StdStream { Out, Err };

// Writes all of `text` to the stream, retrying short writes and EINTR.
// Fails with the errno of the first failed write (EPIPE when the reader of a
// pipe has closed it).
std::expected<void, std::error_code> write_std(StdStream stream, std::string_view text);
// The same, ended early when `wake_fd` turns readable (write_all_stoppable).
std::expected<StoppableWrite, std::error_code> write_std_stoppable(StdStream stream, std::string_view text,
                                                                   int wake_fd,
                                                                   const std::function<void()>& before_wait);

// All of standard input, read to its end. A read error ends the read: the text
// holds what came before it.
std::string read_stdin_all();
// Standard input up to `most` bytes and one more: a longer input is read no
// further than that (the rest stays unread), so its size shows it is longer.
std::string read_stdin_up_to(std::size_t most);

// True when the stream is a terminal.
bool std_is_terminal(StdStream stream);
// The stream's descriptor.
int std_descriptor(StdStream stream);

}  // namespace vyn::sys
