#include "vyn/runtime/manifest/drive.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<Drive> read_drive(const Value& v) {
    return read_record<Drive>(v);
}

}  // namespace vyn::runtime::manifest
