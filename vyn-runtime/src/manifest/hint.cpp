#include "vyn/runtime/manifest/hint.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<Hint> {
    static constexpr std::string_view name = "Hint";
    static constexpr auto& keys = record_keys::hint;
    static constexpr auto fields = std::tuple{
        field("keywords", &Hint::keywords, form::list(form::text), default_empty),
        field("text", &Hint::text, form::text, required),
        field("regex", &Hint::regex, form::boolean, default_empty),
    };
};

Read<Hint> read_hint(const Value& v) {
    return read_record<Hint>(v);
}

}  // namespace vyn::runtime::manifest
