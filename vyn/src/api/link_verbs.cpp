#include "vyn/cli/api/link_verbs.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/lifecycle/notif_wiring.hpp"
#include "vyn/daemon/lifecycle/rest_state.hpp"
#include "vyn/daemon/shellhost/shell_host_wiring.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/policy/grants/grant_store.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/sys/stdio.hpp"
#include "vyn/sys/stdin_read.hpp"

namespace vyn::cli::api {

namespace {

std::expected<std::string, std::string> link_socket_of(daemon::DaemonSocket kind) {
    auto name = kind == daemon::DaemonSocket::Drive ? daemon::drive_socket_name() : daemon::tunnel_socket_name();
    if (!name) return std::unexpected(name.error().text());
    return *name;
}

}  // namespace

LinkVerbEnv link_verb_env_default() {
    LinkVerbEnv env;
    if (auto root = store::endpoint_root_dir()) env.endpoint_root = *root;
    env.drive_socket = [] { return link_socket_of(daemon::DaemonSocket::Drive); };
    env.tunnel_socket = [] { return link_socket_of(daemon::DaemonSocket::Tunnel); };
    env.read_input = []() -> std::expected<std::string, std::string> {
        auto bytes = sys::read_stdin_checked();
        if (!bytes) return std::unexpected(std::string("standard input could not be read"));
        return std::move(*bytes);
    };
    env.write_output = [](std::string_view bytes) {
        (void)std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        (void)std::fflush(stdout);
    };
    env.line = [](std::string_view text) { (void)proto::emit_line(text); };
    env.node_id = []() -> std::optional<std::string> {
        auto id = store::local_node_id_or_empty();
        if (id.empty()) return std::nullopt;
        return id;
    };
    env.shutdown_granted = [](std::string_view agent, std::string_view node) {
        return policy::grants::grant_store_allows(policy::grants::grant_store_load(), "owner-shutdown", agent, node,
                                                  std::nullopt);
    };
    env.suspend_owner = [](std::string_view owner)
        -> std::expected<std::optional<std::pair<std::string, std::string>>, std::string> {
        auto adapters = store::adapters_dir();
        if (!adapters) return std::unexpected(adapters.error().text());
        // The owner's shells, the firing one among them, go offline with it.
        auto hooks = daemon::rest_hooks_with_shells(daemon::lifecycle::rest_hooks_with_notifications({}),
                                                    *adapters, daemon::shell_host_env());
        auto shift = daemon::lifecycle::rest_transition_request(owner, daemon::lifecycle::RestEvent::suspend(),
                                                                std::nullopt, hooks);
        if (!shift) return std::unexpected(shift.error());
        if (!*shift) return std::optional<std::pair<std::string, std::string>>();
        return std::optional<std::pair<std::string, std::string>>(
            std::pair{std::string(daemon::lifecycle::rest_state_word((*shift)->from)),
                      std::string(daemon::lifecycle::rest_state_word((*shift)->to))});
    };
    return env;
}

std::optional<LinkedShell> resolve_link(std::string_view code, std::string_view id, std::string_view token,
                                        const LinkVerbEnv& env) {
    auto found = hubs::shell_find_by_link_token(env.endpoint_root, token);
    if (!found) {
        env.line(fmt::format("{}:{}: no instance holds this link token", code, id));
        return std::nullopt;
    }
    if (found->shell != id) {
        env.line(fmt::format("{}:{}: the link token belongs to {}", code, id, found->shell));
        return std::nullopt;
    }
    return LinkedShell{std::move(found->owner), std::move(found->shell)};
}

}  // namespace vyn::cli::api
