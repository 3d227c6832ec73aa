#include "vyn/runtime/manifest/adapter.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<Adapter> {
    static constexpr std::string_view name = "Adapter";
    static constexpr auto& keys = record_keys::adapter;
    static constexpr auto fields = std::tuple{
        field("name", &Adapter::name, form::text, required),
        field("kind", &Adapter::kind, form::word<AdapterKind>, default_from(default_adapter_kind)),
        field("version", &Adapter::version, form::text, required),
        field("min_vyn_core_version", &Adapter::min_vyn_core_version, form::text, required),
        field("hostable_types", &Adapter::hostable_types, form::list(form::text), default_empty),
        field("shortcut_basename", &Adapter::shortcut_basename, form::optional(form::text), default_empty),
        field("web_short_path", &Adapter::web_short_path, form::optional(form::text), default_empty),
        field("docs_dir", &Adapter::docs_dir, form::optional(form::text), default_empty),
        field("host_binaries", &Adapter::host_binaries, form::list(form::text), default_empty),
    };
};

Read<Adapter> read_adapter(const Value& v) {
    return read_record<Adapter>(v);
}

}  // namespace vyn::runtime::manifest
