#include "vyn/runtime/manifest/update.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<UpdatePost> {
    static constexpr std::string_view name = "UpdatePost";
    static constexpr auto& keys = record_keys::update_post;
    static constexpr auto fields = std::tuple{
        field("command", &UpdatePost::command, form::text, required),
        field("self_verifies", &UpdatePost::self_verifies, form::boolean, default_empty),
    };
};

Read<UpdatePost> read_update_post(const Value& v) {
    return read_record<UpdatePost>(v);
}

namespace {
constexpr auto optional_text = form::optional(form::text);
}

template <>
struct RecordDecl<Update> {
    static constexpr std::string_view name = "Update";
    static constexpr auto& keys = record_keys::update;
    static constexpr auto fields = std::tuple{
        field("avenue", &Update::avenue, form::word<UpdateAvenue>, required),
        field("command", &Update::command, optional_text, default_empty),
        field("repo", &Update::repo, optional_text, default_empty),
        field("path_regex", &Update::path_regex, optional_text, default_empty),
        field("asset", &Update::asset, optional_text, default_empty),
        field("signing_key", &Update::signing_key, optional_text, default_empty),
        field("self_verifies", &Update::self_verifies, form::boolean, default_empty),
        field("uninstall", &Update::uninstall, optional_text, default_empty),
        field("message", &Update::message, optional_text, default_empty),
        field("post", &Update::post, form::optional(form::with(read_update_post)), default_empty),
        field("transport", &Update::transport, form::word<Transport>, default_from(default_transport)),
    };
};

Read<Update> read_update(const Value& v) {
    return read_record<Update>(v);
}

}  // namespace vyn::runtime::manifest
