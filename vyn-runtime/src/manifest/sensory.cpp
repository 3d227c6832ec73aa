#include "vyn/runtime/manifest/sensory.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<Sensory> read_sensory(const Value& v) {
    return read_record<Sensory>(v);
}

}  // namespace vyn::runtime::manifest
