// The notification row's small forms: its scope word, its stored seen set and
// the coalesce-key rule, and the store's error text.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "vyn/proto/json_read.hpp"
#include "vyn/store/notif/notif_store.hpp"

namespace vyn::store {

std::string_view notif_scope_word(NotifScope scope) {
    return scope == NotifScope::Node ? "node" : "subnet";
}

NotifScope notif_scope_from_word(std::string_view word) {
    return word == "node" ? NotifScope::Node : NotifScope::Subnet;
}

bool coalesce_key_check(std::string_view key) {
    auto colon = key.find(':');
    return colon != std::string_view::npos && colon > 0 && colon + 1 < key.size();
}

std::string notif_seen_text(const std::vector<std::string>& seen) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& id : seen)
        array.push_back(id);
    // An endpoint id that is not UTF-8 never passes the id rule; replacing its
    // bytes keeps the write from failing over a set entry.
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> notif_seen_parse(std::string_view text) {
    auto doc = proto::json_read<nlohmann::json>(text);
    if (!doc || !doc->is_array()) return {};
    std::vector<std::string> out;
    out.reserve(doc->size());
    for (const auto& item : *doc) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    // The writer keeps the set sorted; a hand-edited file may not.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string NotifError::text() const {
    switch (kind) {
        case Kind::Sqlite:
            return sqlite.text();
        case Kind::Io:
            return io.text();
        case Kind::BadCoalesceKey:
        case Kind::Refused:
            break;
    }
    return message;
}

}  // namespace vyn::store
