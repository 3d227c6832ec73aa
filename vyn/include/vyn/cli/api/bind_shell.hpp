// `vyn api bind-shell --link <token>`: a hosted shell's program, right after
// it starts, flips its instance online by the link token alone (the token is
// the whole credential), opens its tunnel when its adapter declares one, and
// is handed its owner's current busy/idle state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vyn/hubs/shelllink/link_ops.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli::api {

struct BindShellEnv {
    proto::Sink* err = nullptr;
    std::filesystem::path root;  // the per-endpoint root directory
    hubs::LinkEnv link;
    // The drive hub's activity slot of (owner, shell), stamped with the token.
    std::function<std::expected<void, std::string>(std::string_view owner, std::string_view shell,
                                                   std::string_view token, std::string_view frame)>
        activity_write;
    std::function<std::uint64_t()> now_ms;
    // Told the adapter option of the shell that bound (the daemon's bind trigger).
    std::function<void(std::string_view option)> service_bind;
};

BindShellEnv bind_shell_env_of_process(proto::Sink& err);

// 0 once bound; 1 with BIND_SHELL_REFUSED when no instance holds the token.
int run_bind_shell(std::string_view link_token, const BindShellEnv& env);

// Writes the owner's busy/idle state (and when it last flipped) to the
// shell's activity slot; every failure is dropped.
void push_owner_activity_to_shell(const BindShellEnv& env, std::string_view owner, std::string_view shell,
                                  std::string_view link_token);

}  // namespace vyn::cli::api
