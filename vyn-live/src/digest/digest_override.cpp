#include "vyn/live/digest/digest_override.hpp"

#include <fmt/format.h>

#include <array>

#include <nlohmann/json.hpp>

#include "vyn/proto/json_read.hpp"

namespace vyn::live::digest {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 3> override_fields{"window_turns", "arg_truncation", "sprint_collapse"};

std::expected<std::optional<std::uint64_t>, std::string> override_count(const Json& value, std::string_view name) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_number_unsigned()) return std::unexpected(fmt::format("field `{}`: expected u64", name));
    return value.get<std::uint64_t>();
}

std::expected<std::optional<bool>, std::string> override_flag(const Json& value, std::string_view name) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_boolean()) return std::unexpected(fmt::format("field `{}`: expected a boolean", name));
    return value.get<bool>();
}

// Field i of the override from its value (null for unset).
std::expected<void, std::string> override_set(DigestOverride& out, std::size_t i, const Json& value) {
    const auto name = override_fields[i];
    if (i == 2) {
        auto flag = override_flag(value, name);
        if (!flag) return std::unexpected(flag.error());
        out.sprint_collapse = *flag;
        return {};
    }
    auto count = override_count(value, name);
    if (!count) return std::unexpected(count.error());
    (i == 0 ? out.window_turns : out.arg_truncation) = *count;
    return {};
}

}  // namespace

DigestOverride digest_query_new() {
    return DigestOverride{};
}

Json digest_override_json(const DigestOverride& override_) {
    Json out = Json::object();
    if (override_.window_turns) out["window_turns"] = *override_.window_turns;
    if (override_.arg_truncation) out["arg_truncation"] = *override_.arg_truncation;
    if (override_.sprint_collapse) out["sprint_collapse"] = *override_.sprint_collapse;
    return out;
}

std::string digest_override_text(const DigestOverride& override_) {
    return digest_override_json(override_).dump();
}

std::expected<DigestOverride, std::string> digest_override_from_json(const Json& value) {
    DigestOverride out;
    if (value.is_array()) {
        if (value.size() > override_fields.size())
            return std::unexpected(fmt::format("expected at most {} values", override_fields.size()));
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto set = override_set(out, i, value[i]); !set) return std::unexpected(set.error());
        return out;
    }
    if (!value.is_object()) return std::unexpected(std::string("expected an object"));
    for (std::size_t i = 0; i < override_fields.size(); ++i) {
        auto it = value.find(override_fields[i]);
        if (it == value.end()) continue;
        if (auto set = override_set(out, i, *it); !set) return std::unexpected(set.error());
    }
    return out;
}

std::expected<DigestOverride, std::string> digest_override_parse(std::string_view text) {
    auto doc = proto::json_read<Json>(text, {.duplicates = proto::DuplicateKeys::RefusedAtTop});
    if (!doc) return std::unexpected(doc.error().text_without_input());
    return digest_override_from_json(*doc);
}

}  // namespace vyn::live::digest
