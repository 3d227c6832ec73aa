#include "vyn/runtime/manifest/sensory.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<Sensory> {
    static constexpr std::string_view name = "Sensory";
    static constexpr auto& keys = record_keys::sensory;
    static constexpr auto fields = std::tuple{
        field("types", &Sensory::types, form::list(form::text), default_empty),
    };
};

Read<Sensory> read_sensory(const Value& v) {
    return read_record<Sensory>(v);
}

}  // namespace vyn::runtime::manifest
