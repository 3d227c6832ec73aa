#pragma once
// The files a daemon must have to itself before it starts: its single-instance
// guard and its effect journal. A FIFO, a socket, a device, a link or a second
// name at one of them would leave a daemon that holds the home without serving
// (or a journal written into a file elsewhere), so the start is refused first,
// by the daemon and by the command that launches it, with one line naming the
// file and what stands there.
#include <filesystem>
#include <optional>
#include <string>

namespace vyn::daemon {

// The refusal's text, or none when each file is missing or a regular file of one name.
std::optional<std::string> daemon_startup_file_refusal(const std::filesystem::path& home);

}  // namespace vyn::daemon
