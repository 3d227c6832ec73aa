#include "vyn/runtime/manifest/io.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<Io> read_io(const Value& v) {
    return read_record<Io>(v);
}

}  // namespace vyn::runtime::manifest
