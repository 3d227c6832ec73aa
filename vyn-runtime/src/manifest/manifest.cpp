#include "vyn/runtime/manifest/manifest.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<Manifest> read_manifest(const Value& v) {
    return read_record<Manifest>(v);
}

bool manifest_shortform_enabled(const Manifest& manifest) {
    return manifest.io && manifest.io->compliance && manifest.io->shortform.value_or(true);
}

}  // namespace vyn::runtime::manifest
