#include "vyn/runtime/manifest/update.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<UpdatePost> read_update_post(const Value& v) {
    return read_record<UpdatePost>(v);
}

Read<Update> read_update(const Value& v) {
    return read_record<Update>(v);
}

}  // namespace vyn::runtime::manifest
