#include "vyn/store/strict_json.hpp"

#include <algorithm>
#include <string>

namespace vyn::store {

std::optional<Json> parse_json_strict(std::string_view text) {
    // The parser would skip a byte-order mark; a record that starts with one is not JSON.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // Keys seen so far, per open object; objects are small, so a linear scan beats a set.
    std::vector<std::vector<std::string>> open_objects;
    bool duplicate = false;
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::key: {
                auto& keys = open_objects.back();
                const auto& key = parsed.get_ref<const std::string&>();
                if (std::find(keys.begin(), keys.end(), key) != keys.end())
                    duplicate = true;
                else
                    keys.push_back(key);
                break;
            }
            case Json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    Json doc = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (doc.is_discarded() || duplicate) return std::nullopt;
    return doc;
}

std::optional<Json> array_as_record(const Json& value, const std::vector<std::string_view>& names,
                                    std::size_t min_values) {
    if (!value.is_array()) return value;
    if (value.size() < min_values || value.size() > names.size()) return std::nullopt;
    Json object = Json::object();
    for (std::size_t i = 0; i < value.size(); ++i)
        object[std::string(names[i])] = value[i];
    return object;
}

}  // namespace vyn::store
