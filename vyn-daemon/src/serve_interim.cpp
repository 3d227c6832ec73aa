#include "vyn/daemon/serve_interim.hpp"

#include <fmt/format.h>

#include "vyn/daemon/serve_records.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/serving/registration.hpp"
#include "vyn/web/docs/docs_server.hpp"

namespace vyn::daemon {

ServeRequestEntry serve_interim_entry() {
    return [](const Json& payload) -> Json {
        auto request = serve_request_read(payload);
        if (!request) return serve_result_refused(request.error());
        if (std::holds_alternative<serve_op::DocsStatus>(*request)) {
            const std::uint16_t port = web::docs_bound_port();
            return serve_result_json(
                serve_outcome::DocsStatus{port == 0 ? std::nullopt : std::optional<std::uint16_t>(port)});
        }
        return serve_result_refused(fmt::format(
            "SERVE_NOT_BUILT: this daemon's serve host does not answer {} yet", serve_request_tag(*request)));
    };
}

std::expected<store::ServedEntry, std::string> serve_add_scoped_interim(const std::filesystem::path& home,
                                                                        const serve_op::AddScoped& request,
                                                                        std::uint64_t now_ms) {
    std::expected<store::ServedEntry, std::string> out = std::unexpected(std::string());
    auto updated = store::serving_registry_update(
        store::serving_registry_path_in(home), [&](store::ServingRegistry& registry) {
            std::optional<std::string_view> name;
            if (request.as_name) name = *request.as_name;
            auto entry = store::register_served_source(registry, request.path, name, request.origin, now_ms);
            if (!entry) {
                out = std::unexpected(entry.error().text());
                return false;
            }
            auto scoped =
                store::set_entry_scope(registry, entry->id, request.ttl_ms, request.audience, request.origin);
            if (!scoped) {
                out = std::unexpected(
                    std::string("SERVE_SCOPE_LOST: the entry vanished between add and scope"));
                return false;
            }
            out = *scoped;
            return true;
        });
    if (!updated && out) return std::unexpected(updated.error().text());
    if (!updated && out.error().empty()) return std::unexpected(updated.error().text());
    return out;
}

}  // namespace vyn::daemon
