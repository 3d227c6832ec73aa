#include "vyn/hubs/shellchan/shell_channel.hpp"

#include <fmt/format.h>

#include "vyn/proto/event_markup.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/spool.hpp"

namespace vyn::hubs {

std::string shellchan_render_command(std::string_view from, std::string_view op, std::string_view args_json) {
    return proto::render_event("shell_command", {{"from", from}, {"op", op}}, args_json);
}

std::string shellchan_render_drive(std::string_view from, std::string_view drive_type,
                                   std::string_view payload) {
    return proto::render_event("drive", {{"from", from}, {"drive-type", drive_type}}, payload);
}

std::string shellchan_render_close(std::string_view from, std::string_view instruction) {
    return proto::render_event("shell_close", {{"from", from}}, instruction);
}

std::string shellchan_render_text(std::string_view from, std::string_view text) {
    return proto::render_event("shell_text", {{"from", from}}, text);
}

std::string shellchan_render_file(std::string_view from, std::string_view xfer_id, std::string_view path,
                                  std::string_view text) {
    return proto::render_event("shell_file", {{"from", from}, {"xfer-id", xfer_id}, {"path", path}}, text);
}

std::string shellchan_render_sensory(std::string_view from, std::string_view sensory_type,
                                     std::string_view payload) {
    return proto::render_event("sensory", {{"from", from}, {"sensory-type", sensory_type}}, payload);
}

std::string shellchan_emit_activity(std::string_view from, bool busy, std::uint64_t since) {
    const std::string since_text = std::to_string(since);
    return proto::render_event(
        "activity", {{"from", from}, {"state", busy ? "busy" : "idle"}, {"since", since_text}}, "");
}

std::string shellchan_render_attach(std::string_view from, bool controlled, std::uint64_t viewers,
                                    std::optional<std::string_view> controller_node,
                                    const std::vector<std::string>& viewer_nodes,
                                    std::optional<std::string_view> changed) {
    const std::string count = std::to_string(viewers);
    std::string joined;
    for (const auto& node : viewer_nodes) {
        if (!joined.empty()) joined += ',';
        joined += node;
    }
    std::vector<proto::EventAttrView> attrs{
        {"from", from}, {"controlled", controlled ? "yes" : "no"}, {"viewers", count}};
    if (controller_node) attrs.emplace_back("controller-node", *controller_node);
    if (!viewer_nodes.empty()) attrs.emplace_back("viewer-nodes", joined);
    if (changed) attrs.emplace_back("changed", *changed);
    return proto::render_event("attach", attrs, "");
}

std::string shell_sender_id(std::string_view owner, std::string_view shell) {
    return fmt::format("{}/shells/{}", owner, shell);
}

std::expected<std::int64_t, std::string> shell_spool_append(const std::filesystem::path& endpoint_root,
                                                            std::string_view owner, std::string_view shell,
                                                            std::string_view line) {
    auto dir = store::shell_entry_path(endpoint_root, owner, shell);
    if (!dir) return std::unexpected(fmt::format("spool: {}", dir.error().text()));
    auto db = store::spool_open(*dir);
    if (!db) return std::unexpected(fmt::format("spool: {}", db.error().text()));
    store::SpoolNewMessage message;
    message.body = std::string(line);
    auto when = store::spool_epoch_secs(std::chrono::system_clock::now());
    if (!when) return std::unexpected(fmt::format("spool: {}", when.error().text()));
    message.created_at = static_cast<std::uint64_t>(*when);
    if (auto r = store::spool_insert(*db, message); !r)
        return std::unexpected(fmt::format("spool: {}", r.error().text()));
    const auto id = db->last_insert_rowid();
    store::spool_touch_marker(*dir);
    return id;
}

std::optional<std::string> link_unstamp(const LinkKey& key, std::string_view line) {
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const auto body = line.substr(blank + 1);
    if (!link_tag_verify(key, body, line.substr(0, blank))) return std::nullopt;
    return std::string(body);
}

std::string shellchan_restamp(const std::filesystem::path& shell_dir, const LinkKey& current,
                              std::string_view line) {
    if (link_unstamp(current, line)) return std::string(line);
    auto retired = link_token_file_read(shell_dir / link_token_retired_file);
    if (!retired) return std::string(line);
    if (auto body = link_unstamp(link_key_derive(*retired), line)) return link_stamp(current, *body);
    return std::string(line);
}

std::uint64_t shellchan_restamp_spool(const std::filesystem::path& shell_dir, const LinkKey& old_key,
                                      const LinkKey& new_key) {
    auto rows = store::spool_peek_pending(shell_dir);
    if (!rows || rows->empty()) return 0;
    auto db = store::spool_open(shell_dir);
    if (!db) return 0;
    std::uint64_t count = 0;
    for (const auto& row : *rows) {
        auto body = link_unstamp(old_key, row.body);
        if (!body) continue;
        auto changed = store::spool_rewrite_body(*db, row.id, link_stamp(new_key, *body));
        if (changed && *changed == 1) ++count;
    }
    return count;
}

}  // namespace vyn::hubs
