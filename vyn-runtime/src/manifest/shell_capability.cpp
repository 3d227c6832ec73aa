#include "vyn/runtime/manifest/shell_capability.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<ShellCapability> read_shell_capability(const Value& v) {
    return read_record<ShellCapability>(v);
}

}  // namespace vyn::runtime::manifest
