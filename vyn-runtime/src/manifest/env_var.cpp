#include "vyn/runtime/manifest/env_var.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<EnvVar> read_env_var(const Value& v) {
    return read_record<EnvVar>(v);
}

}  // namespace vyn::runtime::manifest
