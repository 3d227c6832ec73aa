#include "vyn/runtime/manifest/identity.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<Identity> {
    static constexpr std::string_view name = "Identity";
    static constexpr auto& keys = record_keys::identity;
    static constexpr auto fields = std::tuple{
        field("session_id_source", &Identity::session_id_source, form::word<SessionIdSource>, required),
        field("parent_ancestor_name", &Identity::parent_ancestor_name, form::optional(form::text),
              default_empty),
    };
};

Read<Identity> read_identity(const Value& v) {
    return read_record<Identity>(v);
}

}  // namespace vyn::runtime::manifest
