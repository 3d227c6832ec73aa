// Closing a shell and the proven kill of its launch. A close never stops half
// way: the notice, the kill, the identity and link retirement and the hub
// clears are reported or ignored, and only the final removal or status write
// can fail it. A process whose identity cannot be proven is never killed.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "vyn/hubs/shellchan/shell_channel.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/hubs/shellhost/shell_host.hpp"
#include "vyn/hubs/shellhost/waker.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::hubs {

namespace {

// A recorded launch; pid 0 counts as none.
std::optional<store::ShellProcessIdentity> recorded_launch(const std::filesystem::path& shell_dir) {
    auto identity = store::shell_process_identity(shell_dir);
    if (!identity || identity->pid == 0) return std::nullopt;
    return identity;
}

bool launch_gone(const ShellHostEnv& env, const store::ShellProcessIdentity& identity) {
    return shell_host_liveness(env, identity.pid, identity.start_stamp) == sys::ProcessLiveness::Gone;
}

// Checks every 50 ms, at most `checks` times after the first; true once gone.
bool wait_launch_gone(const ShellHostEnv& env, const store::ShellProcessIdentity& identity,
                      std::uint32_t checks) {
    for (std::uint32_t i = 0;; ++i) {
        if (launch_gone(env, identity)) return true;
        if (i >= checks) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(shell_close_poll_ms));
    }
}

void close_notice(const std::filesystem::path& endpoint_root, const std::filesystem::path& dir,
                  std::string_view owner, std::string_view shell, const Shell& section,
                  const ShellHostEnv& env) {
    if (!section.pre_close) return;
    auto token = shell_link_token_read(dir);
    if (!token) return;
    const auto line = link_stamp(link_key_derive(*token), shellchan_render_close(owner, *section.pre_close));
    if (!shell_spool_append(endpoint_root, owner, shell, line)) return;
    if (section.command_receipt && *section.command_receipt == runtime::manifest::CommandReceipt::Stdin)
        (void)shellchan_deliver_stdin(endpoint_root, owner, shell, env);
}

}  // namespace

void shell_kill(const std::filesystem::path& shell_dir, const ShellHostEnv& env) {
    auto identity = recorded_launch(shell_dir);
    if (!identity) return;
    const auto dir_text = shell_dir.string();
    switch (shell_host_liveness(env, identity->pid, identity->start_stamp)) {
        case sys::ProcessLiveness::Alive:
            // Without a stamp, alive only means some process holds the id.
            if (!identity->start_stamp) {
                shell_host_emit(
                    env,
                    fmt::format("SHELL_KILL_REFUSED_UNPROVEN:{}: recorded pid={} has no start stamp (the "
                                "launch ended before it could be read, or an older build recorded it) "
                                "— refusing the kill and keeping the record; the binary may still be "
                                "running",
                                dir_text, identity->pid));
                return;
            }
            taskkill_tree(identity->pid);
            return;
        case sys::ProcessLiveness::Gone:
            shell_host_emit(env,
                            fmt::format("SHELL_KILL_REFUSED_GONE:{}: recorded pid={} is not the binary we "
                                        "launched (absent, or the pid was recycled onto another process) — "
                                        "retiring the record and killing nothing",
                                        dir_text, identity->pid));
            if (auto retired = store::shell_mark_closed(shell_dir); !retired)
                shell_host_emit(
                    env, fmt::format("SHELL_CLEAR_FAILED:{}: could not complete identity retirement: {}",
                                     dir_text, retired.error().text()));
            return;
        case sys::ProcessLiveness::Unknown:
            shell_host_emit(
                env, fmt::format("SHELL_KILL_REFUSED_UNPROVEN:{}: recorded pid={} could not be "
                                 "identified (unreadable start time, or no process table on this "
                                 "platform) — refusing the kill and keeping the record; the binary may "
                                 "still be running",
                                 dir_text, identity->pid));
            return;
    }
}

std::optional<std::uint32_t> shell_live_pid(const std::filesystem::path& shell_dir, const ShellHostEnv& env) {
    auto identity = recorded_launch(shell_dir);
    if (!identity || launch_gone(env, *identity)) return std::nullopt;
    return identity->pid;
}

std::expected<bool, std::string> shell_close(const std::filesystem::path& endpoint_root,
                                             std::string_view owner, std::string_view shell,
                                             const std::optional<Shell>& section, const ShellHostEnv& env) {
    auto entry = store::shell_entry_path(endpoint_root, owner, shell);
    if (!entry) return std::unexpected(entry.error().text());
    const auto dir = *entry;

    const auto identity = recorded_launch(dir);
    if (identity && !launch_gone(env, *identity)) {
        if (section) close_notice(endpoint_root, dir, owner, shell, *section, env);
        const std::uint64_t grace = section ? section->close_timeout_ms.value_or(0) : 0;
        if (grace > 0)
            (void)wait_launch_gone(env, *identity, static_cast<std::uint32_t>(grace / shell_close_poll_ms));
    }
    shell_kill(dir, env);
    waker_kill_recorded(dir, env);
    if (identity && !wait_launch_gone(env, *identity, shell_close_survivor_checks - 1)) {
        shell_host_emit(
            env, fmt::format("SHELL_CLOSE_SURVIVOR:{}/{}: a process is still alive at recorded pid={} "
                             "after the close window — either the kill was refused (a preceding "
                             "SHELL_KILL_REFUSED_* line names why) or the binary outlived it; the perch "
                             "is being closed regardless",
                             owner, shell, identity->pid));
    }
    if (auto retired = store::shell_mark_closed(dir); !retired)
        shell_host_emit(
            env, fmt::format("SHELL_CLOSE_IDENTITY_CLEAR_FAILED:{}/{}: {} — retiring the link and marking "
                             "offline regardless",
                             owner, shell, retired.error().text()));
    // From here no token finds the shell.
    (void)sys::remove_file(dir / link_token_retired_file);
    (void)sys::rename_file(dir / link_token_file, dir / link_token_retired_file);
    if (env.drive_clear) env.drive_clear(owner, shell);
    if (env.tunnel_clear) env.tunnel_clear(owner, shell);

    if (section && section->ephemeral) {
        if (auto removed = store::shell_remove(endpoint_root, owner, shell); !removed)
            return std::unexpected(fmt::format("ephemeral teardown: {}", removed.error().text()));
        return false;
    }
    if (!store::shell_record_read(dir))
        return std::unexpected(fmt::format("{}: shell record unreadable at close", shell));
    auto flipped = store::shell_info_update(dir, [](store::ShellInfo& info) { info.status = "offline"; });
    if (!flipped) {
        if (flipped.error().kind == store::ShellError::Kind::NotFound)
            return std::unexpected(fmt::format("{}: shell record unreadable at close", shell));
        return std::unexpected(fmt::format("flip offline: {}", flipped.error().text()));
    }
    return true;
}

}  // namespace vyn::hubs
