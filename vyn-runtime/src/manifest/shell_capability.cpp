#include "vyn/runtime/manifest/shell_capability.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<ShellCapability> {
    static constexpr std::string_view name = "ShellCapability";
    static constexpr auto& keys = record_keys::shell_capability;
    static constexpr auto fields = std::tuple{
        field("args", &ShellCapability::args, form::list(form::text), default_empty),
        field("require_approval", &ShellCapability::require_approval, form::word<ShellApproval>,
              default_from(default_shell_approval)),
        field("class_key", &ShellCapability::class_key, form::optional(form::text), default_empty),
    };
};

Read<ShellCapability> read_shell_capability(const Value& v) {
    return read_record<ShellCapability>(v);
}

}  // namespace vyn::runtime::manifest
