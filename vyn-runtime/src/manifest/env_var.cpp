#include "vyn/runtime/manifest/env_var.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<EnvVar> {
    static constexpr std::string_view name = "EnvVar";
    static constexpr auto& keys = record_keys::env_var;
    static constexpr auto fields = std::tuple{
        field("direction", &EnvVar::direction, form::word<EnvDirection>, required),
        field("value", &EnvVar::value, form::optional(form::text), default_empty),
        field("channel", &EnvVar::channel, form::optional(form::text), default_empty),
    };
};

Read<EnvVar> read_env_var(const Value& v) {
    return read_record<EnvVar>(v);
}

}  // namespace vyn::runtime::manifest
