// Which terminal a process is on, for a host that must not serve a
// session's screen to a process that shows it on that same terminal.
#pragma once

#include <cstdint>
#include <optional>

namespace vyn::sys {

// The device number of the terminal whose master side `master_fd` is.
std::optional<std::uint64_t> pty_slave_device(int master_fd);

// Whether process `pid` has the terminal `device` as its controlling
// terminal or on one of its standard descriptors. False when it cannot be
// told (a process gone, or not ours to look at).
bool process_on_terminal(std::uint32_t pid, std::uint64_t device);

}  // namespace vyn::sys
