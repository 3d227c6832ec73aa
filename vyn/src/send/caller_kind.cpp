#include "vyn/cli/send/caller_kind.hpp"

#include "vyn/msg/caller.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"

namespace vyn::cli {

namespace {

std::optional<store::InfoJson> record_of(const std::filesystem::path& root,
                                         const std::optional<std::string>& id) {
    if (!id || id->empty()) return std::nullopt;
    auto dir = store::endpoint_dir_in(root, *id);
    if (!dir) return std::nullopt;
    return store::info_read(*dir);
}

std::optional<std::filesystem::path> home_root() {
    auto root = store::endpoint_root_dir();
    if (!root) return std::nullopt;
    return std::move(*root);
}

}  // namespace

std::optional<std::string> perch_info_lookup_in(const std::filesystem::path& endpoint_root,
                                                const std::optional<std::string>& id) {
    if (!record_of(endpoint_root, id)) return std::nullopt;
    return id;
}

std::optional<std::string> perch_info_lookup(const std::optional<std::string>& id) {
    auto root = home_root();
    if (!root) return std::nullopt;
    return perch_info_lookup_in(*root, id);
}

std::optional<proto::EmitterKind> caller_emitter_kind_in(const std::filesystem::path& endpoint_root,
                                                         const std::optional<std::string>& endpoint) {
    return caller_record_in(endpoint_root, endpoint).kind;
}

CallerRecord caller_record_in(const std::filesystem::path& endpoint_root,
                              const std::optional<std::string>& id) {
    auto record = record_of(endpoint_root, id);
    if (!record) return {};
    // The record's `state` names the kind of session that wrote it; that is
    // the field every writer fills, so it is the one the kind comes from.
    if (record->state.empty()) return {id, std::nullopt};
    return {id, proto::parse_emitter_kind(record->state)};
}

std::optional<proto::EmitterKind> caller_emitter_kind(const std::optional<std::string>& endpoint) {
    auto root = home_root();
    if (!root) return std::nullopt;
    return caller_emitter_kind_in(*root, endpoint);
}

bool caller_is_human() {
    return !caller_emitter_kind(msg::resolve_session_endpoint());
}

std::string_view caller_origin_word(const std::optional<proto::EmitterKind>& kind) {
    return kind ? "agent" : "user";
}

ComposedMessage message_event_compose(const std::optional<proto::EmitterKind>& caller_kind,
                                      std::string_view from, std::string_view body, bool user_msg,
                                      const std::optional<std::string>& json_payload,
                                      const std::optional<std::string>& seal,
                                      const std::vector<std::pair<std::string, std::string>>& extra_attrs) {
    const bool blank = proto::is_blank(body);
    std::string_view kind = "msg";
    bool restamped = false;
    if (user_msg && !blank) {
        kind = proto::event_kind_word(true, caller_kind);
        restamped = kind != "user-msg";
    }
    if (blank || (!json_payload && !seal && extra_attrs.empty())) {
        if (kind == "user-msg") return {proto::render_user_msg_event(from, body), restamped};
        return {std::string(body), restamped};
    }
    std::vector<proto::EventAttrView> attrs;
    attrs.reserve(3 + extra_attrs.size());
    attrs.emplace_back("from", from);
    if (json_payload) attrs.emplace_back("json", *json_payload);
    if (seal) attrs.emplace_back("seal", *seal);
    for (const auto& [name, value] : extra_attrs)
        attrs.emplace_back(name, value);
    return {proto::render_event(kind, attrs, body), restamped};
}

}  // namespace vyn::cli
