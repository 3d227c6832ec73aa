#include "vyn/runtime/manifest/tunnel.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<Tunnel> read_tunnel(const Value& v) {
    return read_record<Tunnel>(v);
}

}  // namespace vyn::runtime::manifest
