#include "vyn/runtime/manifest/digest.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<Digest> read_digest(const Value& v) {
    return read_record<Digest>(v);
}

}  // namespace vyn::runtime::manifest
