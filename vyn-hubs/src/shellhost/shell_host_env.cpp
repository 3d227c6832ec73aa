#include "vyn/hubs/shellhost/shell_host_env.hpp"

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/store/endpoint_liveness.hpp"

namespace vyn::hubs {

void shell_host_emit(const ShellHostEnv& env, std::string_view line) {
    if (env.emit)
        env.emit(line);
    else
        (void)proto::emit_line(line);
}

sys::ProcessLiveness shell_host_liveness(const ShellHostEnv& env, std::uint32_t pid,
                                         std::optional<std::uint64_t> stamp) {
    if (env.probe) return env.probe(pid, stamp);
    return store::process_liveness(pid, stamp);
}

std::expected<std::string, std::string> shell_host_broker_up(const ShellHostEnv& env) {
    if (!env.ensure_daemon)
        return std::unexpected(std::string("daemon start: no daemon control in this process"));
    if (auto up = env.ensure_daemon(); !up)
        return std::unexpected(fmt::format("daemon start: {}", up.error()));
    if (!env.broker_socket)
        return std::unexpected(std::string("broker connect: no broker socket in this process"));
    auto socket = env.broker_socket();
    if (!socket) return std::unexpected(fmt::format("broker connect: {}", socket.error()));
    return socket;
}

}  // namespace vyn::hubs
