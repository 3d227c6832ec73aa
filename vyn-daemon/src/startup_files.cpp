/*
 * Looks at the instance lock and then the effects log of a home, and returns a message naming the
 * first one that sys::sole_file_refusal turns down, or nullopt when neither is.
 */
#include "vyn/daemon/startup_files.hpp"

#include <fmt/format.h>

#include "vyn/daemon/daemon_run.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::daemon {

std::optional<std::string> daemon_startup_file_refusal(const std::filesystem::path& home) {
    for (const auto& file : {daemon_instance_lock_path_in(home), effects_log_path_in(home)}) {
        if (auto refused = sys::sole_file_refusal(file))
            return fmt::format("{}: {} — a daemon cannot serve this home with it there; move it away and start "
                               "again (it was left as it is)",
                               file.string(), refused->message());
    }
    return std::nullopt;
}

}  // namespace vyn::daemon
