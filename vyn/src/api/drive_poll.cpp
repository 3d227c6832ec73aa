#include <fmt/format.h>

#include <vector>

#include "vyn/cli/api/link_verbs.hpp"
#include "vyn/cli/api/definitions.hpp"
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

namespace vyn::cli::api_verb {

void define_drive_poll(Command& cmd) {
    cmd.arg(positional(&DrivePoll::id).required().help(shell_instance_help))
        .arg(link_arg(&DrivePoll::link))
        .about(
            "Take-and-clear a Shell's pending ephemeral frames: the shell-side drain of the owner→shell "
            "control channel AND of the owner's pushed busy/idle state. REST-only, exactly-once — the daemon "
            "serves the single latest frame of each kind and ONLY when the link matches that slot's "
            "write-time stamp (no stale-control replay on relink). The link token is the auth (mirrors "
            "`emit`). Each pending frame prints to stdout on its own line, in class order: the drive frame, "
            "then the activity frame, then the attachment frame — so a poll may print none, one, or several. "
            "STDOUT carries frames and nothing else; the per-poll status line (`DRIVE_DELIVERED:` / "
            "`ACTIVITY_DELIVERED:` / `ATTACH_DELIVERED:` / `DRIVE_EMPTY:`) and every diagnostic go to "
            "STDERR, so a reader that merges the two streams sees non-frame lines interleaved and must not "
            "key on line count. Parse the `type` attribute and ignore what you don't know");
}

}  // namespace vyn::cli::api_verb
