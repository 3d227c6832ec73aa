#include "vyn/runtime/manifest/history.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<History> read_history(const Value& v) {
    return read_record<History>(v);
}

}  // namespace vyn::runtime::manifest
