#include "vyn/runtime/manifest/idle_translation_binary.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<IdleTranslationBinary> {
    static constexpr std::string_view name = "IdleTranslationBinary";
    static constexpr auto& keys = record_keys::idle_translation_binary;
    static constexpr auto fields = std::tuple{
        field("command", &IdleTranslationBinary::command, form::optional(form::text), default_empty),
        field("path", &IdleTranslationBinary::path, form::optional(form::text), default_empty),
    };
};

Read<IdleTranslationBinary> read_idle_translation_binary(const Value& v) {
    return read_record<IdleTranslationBinary>(v);
}

}  // namespace vyn::runtime::manifest
