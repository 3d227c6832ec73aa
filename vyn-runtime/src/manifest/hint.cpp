#include "vyn/runtime/manifest/hint.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<Hint> read_hint(const Value& v) {
    return read_record<Hint>(v);
}

}  // namespace vyn::runtime::manifest
