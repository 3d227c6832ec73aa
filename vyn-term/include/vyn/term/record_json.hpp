// The JSON form of this module's records, stated once per record as a table
// of fields and read and written by one codec:
//
//   template <> struct RecordFields<ToolUse> {
//       static constexpr auto fields = std::tuple{field("name", &ToolUse::name), field("arg", &ToolUse::arg)};
//   };
//
// Values are texts, unsigned 64-bit numbers, booleans, optionals, lists,
// other records, and any type with its own JsonValue specialisation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vyn::term {

using Json = nlohmann::ordered_json;

enum class Presence {
    Required,      // always written; reading fails without it
    OmitWhenNone,  // an optional left out while empty; missing or null reads as empty
    SkipIfFalse,   // a boolean left out while false; missing reads as false
    Defaulted,     // always written; missing reads as the type's default
};

template <class T, class M>
struct Field {
    std::string_view name;
    M T::*member;
    Presence presence;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, Presence presence = Presence::Required) {
    return {name, member, presence};
}

// Specialised per record with `static constexpr auto fields = std::tuple{...}`.
template <class T>
struct RecordFields;

// How one value is written and read; records go through their field table.
template <class V>
struct JsonValue {
    static Json write(const V& value);
    static std::expected<V, std::string> read(const Json& j);
};

template <>
struct JsonValue<std::string> {
    static Json write(const std::string& v) { return v; }
    static std::expected<std::string, std::string> read(const Json& j) {
        if (!j.is_string()) return std::unexpected(std::string("expected a string"));
        return j.get<std::string>();
    }
};

template <>
struct JsonValue<std::uint64_t> {
    static Json write(std::uint64_t v) { return v; }
    static std::expected<std::uint64_t, std::string> read(const Json& j) {
        if (!j.is_number_unsigned()) return std::unexpected(std::string("expected an unsigned integer"));
        return j.get<std::uint64_t>();
    }
};

template <>
struct JsonValue<bool> {
    static Json write(bool v) { return v; }
    static std::expected<bool, std::string> read(const Json& j) {
        if (!j.is_boolean()) return std::unexpected(std::string("expected a boolean"));
        return j.get<bool>();
    }
};

template <class V>
struct JsonValue<std::optional<V>> {
    static Json write(const std::optional<V>& v) { return v ? JsonValue<V>::write(*v) : Json(nullptr); }
    static std::expected<std::optional<V>, std::string> read(const Json& j) {
        if (j.is_null()) return std::optional<V>{};
        auto inner = JsonValue<V>::read(j);
        if (!inner) return std::unexpected(inner.error());
        return std::optional<V>{std::move(*inner)};
    }
};

template <class V>
struct JsonValue<std::vector<V>> {
    static Json write(const std::vector<V>& items) {
        Json out = Json::array();
        for (const auto& item : items) out.push_back(JsonValue<V>::write(item));
        return out;
    }
    static std::expected<std::vector<V>, std::string> read(const Json& j) {
        if (!j.is_array()) return std::unexpected(std::string("expected a list"));
        std::vector<V> out;
        out.reserve(j.size());
        for (const auto& item : j) {
            auto value = JsonValue<V>::read(item);
            if (!value) return std::unexpected(value.error());
            out.push_back(std::move(*value));
        }
        return out;
    }
};

template <class V>
Json JsonValue<V>::write(const V& record) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fd) {
                const auto& value = record.*(fd.member);
                if constexpr (requires { value.has_value(); }) {
                    if (fd.presence == Presence::OmitWhenNone && !value.has_value()) return;
                }
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, bool>) {
                    if (fd.presence == Presence::SkipIfFalse && !value) return;
                }
                out[std::string(fd.name)] = JsonValue<std::remove_cvref_t<decltype(value)>>::write(value);
            };
            (one(f), ...);
        },
        RecordFields<V>::fields);
    return out;
}

template <class V>
std::expected<V, std::string> JsonValue<V>::read(const Json& j) {
    if (!j.is_object()) return std::unexpected(std::string("expected an object"));
    V record{};
    std::string error;
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fd) {
                if (!error.empty()) return;
                using M = std::remove_cvref_t<decltype(record.*(fd.member))>;
                auto it = j.find(std::string(fd.name));
                if (it == j.end()) {
                    if (fd.presence == Presence::Required) error = fmt::format("missing field `{}`", fd.name);
                    return;
                }
                auto value = JsonValue<M>::read(*it);
                if (!value) {
                    error = fmt::format("field `{}`: {}", fd.name, value.error());
                    return;
                }
                record.*(fd.member) = std::move(*value);
            };
            (one(f), ...);
        },
        RecordFields<V>::fields);
    if (!error.empty()) return std::unexpected(error);
    return record;
}

template <class V>
Json to_json(const V& value) {
    return JsonValue<V>::write(value);
}

template <class V>
std::expected<V, std::string> from_json(const Json& j) {
    return JsonValue<V>::read(j);
}

}  // namespace vyn::term
