#include "vyn/runtime/manifest/now_signal.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<NowSignalSpec> read_now_signal_spec(const Value& v) {
    return read_record<NowSignalSpec>(v);
}

}  // namespace vyn::runtime::manifest
