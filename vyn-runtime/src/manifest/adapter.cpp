#include "vyn/runtime/manifest/adapter.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<Adapter> read_adapter(const Value& v) {
    return read_record<Adapter>(v);
}

}  // namespace vyn::runtime::manifest
