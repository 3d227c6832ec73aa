// `vyn api bind-shell`: the shell-program flavour of bind, by link token.
#include "vyn/cli/api/bind_shell.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/api/service_bind.hpp"

#include <fmt/format.h>

#include <chrono>

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/lifecycle/activity_watch.hpp"
#include "vyn/daemon/shellhost/shell_host_wiring.hpp"
#include "vyn/hubs/shellchan/shell_channel.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"

namespace vyn::cli::api {

BindShellEnv bind_shell_env_of_process(proto::Sink& err) {
    BindShellEnv env;
    env.err = &err;
    if (auto home = store::home_dir()) {
        env.root = store::endpoint_root_dir_in(*home);
        env.link = daemon::link_env_in(*home);
    }
    env.activity_write = [](std::string_view owner, std::string_view shell, std::string_view token,
                            std::string_view frame) -> std::expected<void, std::string> {
        auto socket = daemon::drive_socket_name();
        if (!socket) return std::unexpected(socket.error().text());
        return daemon::lifecycle::drive_activity_write(*socket, owner, shell, token, frame);
    };
    env.now_ms = [] {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    };
    env.service_bind = service_bind_fire;
    return env;
}

void push_owner_activity_to_shell(const BindShellEnv& env, std::string_view owner, std::string_view shell,
                                  std::string_view link_token) {
    if (!env.activity_write) return;
    auto dir = store::endpoint_dir_in(env.root, owner);
    if (!dir) return;
    const auto activity = store::endpoint_activity(*dir);
    const std::uint64_t since = activity.since_ms ? *activity.since_ms : (env.now_ms ? env.now_ms() : 0);
    (void)env.activity_write(owner, shell, link_token, hubs::shellchan_emit_activity(owner, !activity.idle, since));
}

int run_bind_shell(std::string_view link_token, const BindShellEnv& env) {
    auto bound = env.root.empty() ? std::nullopt : hubs::shell_bind_by_link_token(env.root, link_token);
    if (!bound) {
        (void)proto::emit_line(*env.err, "BIND_SHELL_REFUSED: no instance holds this link token");
        return 1;
    }
    (void)proto::emit_line(*env.err, fmt::format("BOUND_SHELL:{} owner={} status=online", bound->shell, bound->owner));
    auto opened = hubs::shell_tunnel_open(env.root, bound->owner, bound->shell, env.link);
    if (!opened)
        (void)proto::emit_line(*env.err, fmt::format("SHELL_TUNNEL_WARN:{}: {}", bound->shell, opened.error()));
    else if (*opened)
        (void)proto::emit_line(*env.err, fmt::format("SHELL_TUNNEL_OPEN:{}", bound->shell));
    push_owner_activity_to_shell(env, bound->owner, bound->shell, link_token);
    if (env.service_bind) {
        if (auto dir = store::shell_entry_path(env.root, bound->owner, bound->shell))
            if (auto info = store::shell_record_read(*dir)) env.service_bind(info->adapter_name);
    }
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_bind_shell(Command& cmd) {
    cmd.arg(option(&BindShell::link_token)
                .long_form("link")
                .required()
                .secret()
                .help("The link token the broker minted at launch"))
        .about(
            "Shell-binary bind: the type=Shell flavor of `bind`. Resolves the instance **by link token "
            "alone** (the spawn template carries only `{link_token}` — \"owner from the link\") and flips "
            "it online. The credential IS the auth: no token, no bind");
}

}  // namespace vyn::cli::api_verb
