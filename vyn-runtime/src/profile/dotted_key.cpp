// Dotted key paths into a TOML table, and the `[strings]` file pointer test.
#include <vector>

#include <fmt/format.h>

#include "../manifest/toml_access.hpp"
#include "vyn/runtime/profile/overlay.hpp"

namespace vyn::runtime::profile {

namespace {

using manifest::ValueAccess;

std::vector<std::string_view> dotted_segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = path.find('.', pos);
        out.push_back(path.substr(pos, dot == std::string_view::npos ? dot : dot - pos));
        if (dot == std::string_view::npos) return out;
        pos = dot + 1;
    }
}

}  // namespace

std::expected<void, ManifestError> set_dotted_key(TomlValue& table, std::string_view path,
                                                  const TomlValue& value) {
    const auto segments = dotted_segments(path);
    for (std::string_view s : segments)
        if (s.empty())
            return std::unexpected(
                ManifestError::invalid(fmt::format("invalid key path '{}': empty segment", path)));
    auto non_table = [&](std::string_view segment) {
        return std::unexpected(ManifestError::invalid(
            fmt::format("key path '{}' traverses a non-table at '{}'", path, segment)));
    };
    toml::table* at = ValueAccess::mutable_node(table).as_table();
    if (!at) return non_table(segments.front());
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        toml::node* next = at->get(segments[i]);
        if (!next) next = &at->insert_or_assign(segments[i], toml::table{}).first->second;
        at = next->as_table();
        if (!at) return non_table(segments[i]);
    }
    at->insert_or_assign(segments.back(), ValueAccess::node(value));
    return {};
}

std::optional<TomlValue> lookup_dotted_key(const TomlValue& table, std::string_view path) {
    const toml::node* at = &ValueAccess::node(table);
    for (std::string_view segment : dotted_segments(path)) {
        const auto* t = at->as_table();
        if (!t) return std::nullopt;
        at = t->get(segment);
        if (!at) return std::nullopt;
    }
    return ValueAccess::wrap(manifest::clone_node(*at));
}

std::optional<std::string> file_pointer_of(const TomlValue& value) {
    const auto* t = ValueAccess::node(value).as_table();
    if (!t || t->size() != 1) return std::nullopt;
    const auto* file = t->get_as<std::string>("file");
    if (!file) return std::nullopt;
    return file->get();
}

}  // namespace vyn::runtime::profile
