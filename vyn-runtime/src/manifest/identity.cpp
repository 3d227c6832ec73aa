#include "vyn/runtime/manifest/identity.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<Identity> read_identity(const Value& v) {
    return read_record<Identity>(v);
}

}  // namespace vyn::runtime::manifest
