#include "vyn/runtime/manifest/manifest.hpp"

namespace vyn::runtime::manifest {

bool manifest_shortform_enabled(const Manifest& manifest) {
    return manifest.io && manifest.io->compliance && manifest.io->shortform.value_or(true);
}

}  // namespace vyn::runtime::manifest
