// `vyn subnet notify [<BODY>] [--target <SUBNET>] [--from <ID>]`: an endpoint
// posts a notification to every endpoint of one subnet. It is stored in this
// node's notifs.db and surfaced to a live endpoint of its audience, here or,
// through the notification sync, on another node.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/store/io_error.hpp"

namespace vyn::msg {
struct NotifPosted;
}

namespace vyn::cli {

// Where the command reads and what it asks of the process.
struct SubnetNotifyEnv {
    store::IoResult<std::filesystem::path> home;
    // The calling session's endpoint, for an issuer not named.
    std::function<std::optional<std::string>()> session_endpoint;
    // All of standard input (empty when it is not UTF-8).
    std::function<std::string()> read_stdin;
    std::function<std::uint64_t()> now_ms;
};

// The outcome line of a post: NOTIFIED, NOTIF_ROUTED (the endpoint and node
// named by another node's registry, control characters replaced),
// NOTIF_PENDING (naming the subnet) or NOTIF_EXPIRED.
std::string subnet_notify_outcome_line(const msg::NotifPosted& posted, std::string_view subnet);

// The process's home, session, standard input and clock.
SubnetNotifyEnv subnet_notify_env_of_process();

// The outcome line on standard output and 0, or one refusal line on standard
// error and 1, checked in this order: no issuer, subnet, empty body, node
// identity, notification store, post. Nothing is stored before the post.
int subnet_notify_run(const SubnetNotifyEnv& env, const std::optional<std::string>& body,
                      const std::optional<std::string>& target, const std::optional<std::string>& from);
int subnet_notify_command(const std::optional<std::string>& body, const std::optional<std::string>& target,
                          const std::optional<std::string>& from);

}  // namespace vyn::cli
