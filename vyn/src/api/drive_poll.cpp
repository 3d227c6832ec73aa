#include <fmt/format.h>

#include <vector>

#include "vyn/cli/api/link_verbs.hpp"
#include "vyn/hubs/drivehub/drive_client.hpp"

namespace vyn::cli::api {

namespace {

std::string drive_poll_suffix(const std::vector<std::string_view>& words) {
    if (words.empty()) return {};
    return fmt::format(" (+{})", fmt::join(words, "+"));
}

}  // namespace

int drive_poll_command(std::string_view id, std::string_view token, const LinkVerbEnv& env) {
    auto linked = resolve_link("DRIVE_POLL_REFUSED", id, token, env);
    if (!linked) return 1;
    auto socket = env.drive_socket();
    auto taken = socket ? hubs::drive_take(*socket, linked->owner, linked->shell, token)
                        : std::expected<hubs::DriveResult, std::string>(std::unexpected(socket.error()));
    if (!taken) {
        env.line(fmt::format("DRIVE_POLL_FAIL:{}: {}", linked->shell, taken.error()));
        return 1;
    }
    for (const auto* frame : {&taken->frame, &taken->activity, &taken->attach})
        if (*frame) env.write_output(**frame + "\n");
    std::vector<std::string_view> also;
    if (taken->frame) {
        if (taken->activity) also.push_back("activity");
        if (taken->attach) also.push_back("attach");
        env.line(fmt::format("DRIVE_DELIVERED:{} owner={}{}", linked->shell, linked->owner, drive_poll_suffix(also)));
    } else if (taken->activity) {
        if (taken->attach) also.push_back("attach");
        env.line(
            fmt::format("ACTIVITY_DELIVERED:{} owner={}{}", linked->shell, linked->owner, drive_poll_suffix(also)));
    } else if (taken->attach) {
        env.line(fmt::format("ATTACH_DELIVERED:{} owner={}", linked->shell, linked->owner));
    } else {
        env.line(fmt::format("DRIVE_EMPTY:{} (no pending drive)", linked->shell));
    }
    return 0;
}

}  // namespace vyn::cli::api
