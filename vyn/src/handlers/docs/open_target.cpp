// `xdg-open` decides how the desktop opens a target; it may hand it to a
// browser that runs for hours, so it is started detached and never waited for.
#include "vyn/cli/handlers/docs/open_target.hpp"

#include <string>

#include "vyn/sys/spawn.hpp"

namespace vyn::cli {

std::expected<void, std::error_code> open_with_default_handler(std::string_view target) {
    // Standard streams default to /dev/null: the handler's chatter is not ours to show.
    auto started = sys::spawn_detached({.program = "xdg-open", .args = {std::string(target)}});
    if (!started) return std::unexpected(started.error());
    return {};
}

}  // namespace vyn::cli
