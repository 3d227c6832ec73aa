// `xdg-open` decides how the desktop opens a target. It may hand the target
// to a browser and exit, fail and exit (no desktop to hand it to), or become
// the browser and run for hours: it is waited for only as long as a launcher
// takes to answer, and one still running then is left to run, in a session
// of its own so that the end of this command's terminal does not end it.
#include "vyn/cli/handlers/docs/open_target.hpp"

#include <fmt/format.h>

#include <string>

#include "vyn/sys/spawn.hpp"

namespace vyn::cli {

std::expected<void, std::string> open_with_default_handler(std::string_view target,
                                                           std::chrono::milliseconds bound) {
    // Standard streams default to /dev/null: the handler's chatter is not ours to show.
    auto started = sys::spawn_child(
        {.program = "xdg-open", .args = {std::string(target)}, .group = sys::SpawnGroup::NewSession});
    if (!started) return std::unexpected(started.error().message());
    auto ended = started->wait_status(static_cast<std::uint32_t>(bound.count()));
    if (!ended)
        return std::unexpected(fmt::format("xdg-open could not be waited for: {}", ended.error().message()));
    if (!*ended) return {};
    const sys::WaitStatus& status = **ended;
    if (status.exit_code == 0) return {};
    if (status.exit_code)
        return std::unexpected(fmt::format("xdg-open exited with status {}", *status.exit_code));
    return std::unexpected(fmt::format("xdg-open was ended by signal {}", status.signal.value_or(0)));
}

}  // namespace vyn::cli
