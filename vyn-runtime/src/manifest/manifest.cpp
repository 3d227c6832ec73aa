#include "vyn/runtime/manifest/manifest.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<Manifest> {
    using M = Manifest;
    static constexpr std::string_view name = "Manifest";
    static constexpr auto& keys = record_keys::manifest;
    static constexpr auto fields = std::tuple{
        field("adapter", &M::adapter, form::with(read_adapter), required),
        field("hooks", &M::hooks, form::map(form::with(read_hook)), default_empty),
        field("session", &M::session, form::with(read_session), default_empty),
        field("env", &M::env, form::map(form::with(read_env_var)), default_empty),
        field("history", &M::history, form::optional(form::with(read_history)), default_empty),
        field("digest", &M::digest, form::optional(form::with(read_digest)), default_empty),
        field("inject", &M::inject, form::optional(form::with(read_inject)), default_empty),
        field("io", &M::io, form::optional(form::with(read_io)), default_empty),
        field("message-idle-translation-binary", &M::message_idle_translation_binary,
              form::optional(form::with(read_idle_translation_binary)), default_empty),
        field("service", &M::service, form::optional(form::with(read_service)), default_empty),
        field("identity", &M::identity, form::optional(form::with(read_identity)), default_empty),
        field("update", &M::update, form::optional(form::with(read_update)), default_empty),
        field("shell", &M::shell, form::optional(form::with(read_shell)), default_empty),
        // Shipped profiles stay raw until one is applied; its content is looked at then.
        field("profiles", &M::profiles, form::map(form::raw_value), default_empty),
        field("strings", &M::strings, form::raw_table, default_empty),
        field("hints", &M::hints, form::list(form::with(read_hint)), default_empty),
    };
};

Read<Manifest> read_manifest(const Value& v) {
    return read_record<Manifest>(v);
}

bool manifest_shortform_enabled(const Manifest& manifest) {
    return manifest.io && manifest.io->compliance && manifest.io->shortform.value_or(true);
}

}  // namespace vyn::runtime::manifest
