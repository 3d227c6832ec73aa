#include "vyn/hubs/shellhost/shell_host_env.hpp"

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

}  // namespace vyn::hubs
