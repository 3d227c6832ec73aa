#include "vyn/runtime/manifest/drive.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<Drive> {
    static constexpr std::string_view name = "Drive";
    static constexpr auto& keys = record_keys::drive;
    static constexpr auto fields = std::tuple{
        field("types", &Drive::types, form::list(form::text), default_empty),
    };
};

Read<Drive> read_drive(const Value& v) {
    return read_record<Drive>(v);
}

}  // namespace vyn::runtime::manifest
