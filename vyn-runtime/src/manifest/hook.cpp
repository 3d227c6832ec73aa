#include "vyn/runtime/manifest/hook.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<Hook> read_hook(const Value& v) {
    return read_record<Hook>(v);
}

}  // namespace vyn::runtime::manifest
