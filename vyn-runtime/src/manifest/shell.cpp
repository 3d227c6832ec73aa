#include "vyn/runtime/manifest/shell.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<Shell> {
    static constexpr std::string_view name = "Shell";
    static constexpr auto& keys = record_keys::shell;
    static constexpr auto fields = std::tuple{
        field("spawn", &Shell::spawn, form::text, required),
        field("ephemeral", &Shell::ephemeral, form::boolean, default_empty),
        field("broadcast", &Shell::broadcast, form::optional(form::word<Broadcast>), default_empty),
        field("command_receipt", &Shell::command_receipt, form::optional(form::word<CommandReceipt>),
              default_empty),
        field("pre_close", &Shell::pre_close, form::optional(form::text), default_empty),
        field("close_timeout_ms", &Shell::close_timeout_ms,
              form::optional(form::integer<std::uint64_t>("u64")), default_empty),
        field("persistent", &Shell::persistent, form::boolean, default_empty),
        field("wake_command", &Shell::wake_command, form::optional(form::text), default_empty),
        field("can_shutdown", &Shell::can_shutdown, form::boolean, default_empty),
        field("require_approval", &Shell::require_approval, form::word<ShellApproval>,
              default_from(default_shell_approval)),
        field("max_instances_per_owner", &Shell::max_instances_per_owner,
              form::optional(form::integer<std::uint32_t>("u32")), default_empty),
        field("over_cap", &Shell::over_cap, form::word<OverCap>, default_from(default_over_cap)),
        field("capabilities", &Shell::capabilities, form::map(form::with(read_shell_capability)),
              default_empty),
        field("sensory", &Shell::sensory, form::with(read_sensory), default_from(default_sensory)),
        field("drive", &Shell::drive, form::with(read_drive), default_from(default_drive)),
        field("tunnel", &Shell::tunnel, form::with(read_tunnel), default_from(default_tunnel)),
    };
};

Read<Shell> read_shell(const Value& v) {
    return read_record<Shell>(v);
}

}  // namespace vyn::runtime::manifest
