#include "vyn/cli/attach/attach.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vyn/cli/model/node_url.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/serve_client.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/lexical_path.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/store/serving/serving_codec.hpp"

namespace vyn::cli {

std::expected<std::vector<std::filesystem::path>, std::string> validate_attachment_paths(
    const std::vector<std::filesystem::path>& paths) {
    std::vector<std::filesystem::path> out;
    out.reserve(paths.size());
    for (const auto& given : paths) {
        auto normal = proto::lexical_absolute(given);
        if (!normal)
            return std::unexpected(fmt::format("ATTACHMENT_REFUSED:{}: {}", given.string(), normal.error()));
        std::error_code ec;
        const auto status = std::filesystem::status(*normal, ec);
        if (ec)
            return std::unexpected(
                fmt::format("ATTACHMENT_REFUSED:{}: {} (nothing was sent)", given.string(), ec.message()));
        if (!std::filesystem::is_regular_file(status))
            return std::unexpected(
                fmt::format("ATTACHMENT_REFUSED:{}: an attachment must be a regular file (nothing was sent)",
                            given.string()));
        out.push_back(std::move(*normal));
    }
    return out;
}

std::expected<std::vector<store::AttachmentRef>, std::string> serve_attachments(
    const std::vector<std::filesystem::path>& paths, std::uint64_t ttl_ms,
    const std::optional<std::string>& origin, const std::optional<std::string>& audience) {
    std::vector<store::AttachmentRef> refs;
    if (paths.empty()) return refs;
    if (auto up = daemon::daemon_autostart_if_needed(); !up) return std::unexpected(up.error().text());
    auto ctx = resolve_docs_port();
    if (!ctx) return std::unexpected(ctx.error());
    auto name = daemon::seed_socket_name();
    if (!name) return std::unexpected(name.error().text());
    for (const auto& path : paths) {
        auto reply = daemon::serve_request_call_default(
            *name, daemon::serve_op::Attach{path.string(), std::nullopt, origin, ttl_ms, audience});
        if (!reply) return std::unexpected(reply.error().text());
        if (auto* refused = std::get_if<daemon::serve_outcome::Refused>(&*reply))
            return std::unexpected(fmt::format("ATTACHMENT_REFUSED:{}: {}", path.string(), refused->error));
        auto* attached = std::get_if<daemon::serve_outcome::Attached>(&*reply);
        if (!attached)
            return std::unexpected(fmt::format(
                "ATTACHMENT_UNEXPECTED_REPLY:{}: the daemon answered something other than an attachment",
                path.string()));
        refs.push_back(store::AttachmentRef{attached->entry.served_name,
                                            store::served_entry_url(ctx->label, ctx->port, attached->entry),
                                            attached->bytes});
    }
    return refs;
}

std::optional<std::string> attachments_json(const std::vector<store::AttachmentRef>& refs) {
    if (refs.empty()) return std::nullopt;
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& r : refs)
        array.push_back(proto::encode_record(r));
    try {
        return array.dump();
    } catch (const nlohmann::json::exception& e) {
        (void)proto::emit_line(fmt::format("ATTACHMENT_JSON_WARN: {}", e.what()));
        return std::nullopt;
    }
}

}  // namespace vyn::cli
