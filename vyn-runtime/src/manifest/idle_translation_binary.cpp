#include "vyn/runtime/manifest/idle_translation_binary.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

Read<IdleTranslationBinary> read_idle_translation_binary(const Value& v) {
    return read_record<IdleTranslationBinary>(v);
}

}  // namespace vyn::runtime::manifest
