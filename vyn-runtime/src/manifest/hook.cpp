#include "vyn/runtime/manifest/hook.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<Hook> {
    static constexpr std::string_view name = "Hook";
    static constexpr auto& keys = record_keys::hook;
    static constexpr auto fields = std::tuple{
        field("fires", &Hook::fires, form::text, required),
        field("reads", &Hook::reads, form::list(form::text), default_empty),
        field("can_inject", &Hook::can_inject, form::boolean, default_empty),
    };
};

Read<Hook> read_hook(const Value& v) {
    return read_record<Hook>(v);
}

}  // namespace vyn::runtime::manifest
