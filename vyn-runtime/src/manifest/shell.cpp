#include "vyn/runtime/manifest/shell.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<Shell> read_shell(const Value& v) {
    return read_record<Shell>(v);
}

}  // namespace vyn::runtime::manifest
