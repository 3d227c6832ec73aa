#include "vyn/runtime/manifest/service.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<Service> read_service(const Value& v) {
    return read_record<Service>(v);
}

}  // namespace vyn::runtime::manifest
