#include "vyn/daemon/serve_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>
#include <type_traits>

#include "vyn/store/serving/serving_codec.hpp"

namespace vyn::daemon {

namespace {

using proto::Json;

// One field of a variant: its key and its member.
template <class R, class T>
struct ServeField {
    std::string_view key;
    T R::*member;
    bool omitted_when_none = false;  // a field added later: absent, the older form is kept byte for byte
};
template <class R, class T>
constexpr ServeField<R, T> serve_field(std::string_view key, T R::*member) {
    return {key, member};
}
template <class R, class T>
constexpr ServeField<R, T> serve_field_omitted(std::string_view key, T R::*member) {
    return {key, member, true};
}

// The tag word, the variant's name (for length messages) and its fields in order.
template <class R>
struct ServeForm;

#define VYN_SERVE_FORM(Type, Tag, Name, ...)                    \
    template <>                                                 \
    struct ServeForm<Type> {                                    \
        using R = Type;                                         \
        static constexpr std::string_view tag = Tag;            \
        static constexpr std::string_view name = Name;          \
        static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    };
#define VYN_SERVE_FORM0(Type, Tag, Name)               \
    template <>                                        \
    struct ServeForm<Type> {                           \
        static constexpr std::string_view tag = Tag;   \
        static constexpr std::string_view name = Name; \
        static constexpr auto fields = std::tuple<>{}; \
    };

VYN_SERVE_FORM(serve_op::Add, "add", "Add", serve_field("path", &R::path),
               serve_field("as_name", &R::as_name), serve_field("origin", &R::origin))
VYN_SERVE_FORM(serve_op::Attach, "attach", "Attach", serve_field("path", &R::path),
               serve_field("as_name", &R::as_name), serve_field("origin", &R::origin),
               serve_field("ttl_ms", &R::ttl_ms), serve_field("audience", &R::audience))
VYN_SERVE_FORM(serve_op::AddScoped, "add_scoped", "AddScoped", serve_field("path", &R::path),
               serve_field("as_name", &R::as_name), serve_field("origin", &R::origin),
               serve_field("ttl_ms", &R::ttl_ms), serve_field("audience", &R::audience))
VYN_SERVE_FORM(serve_op::AddInputReference, "add_input_reference", "AddInputReference",
               serve_field("path", &R::path), serve_field("receipt_id", &R::receipt_id),
               serve_field("audience", &R::audience), serve_field("received_at_ms", &R::received_at_ms))
VYN_SERVE_FORM(serve_op::Remove, "remove", "Remove", serve_field("name_or_id", &R::name_or_id))
VYN_SERVE_FORM0(serve_op::List, "list", "List")
VYN_SERVE_FORM0(serve_op::Reconcile, "reconcile", "Reconcile")
VYN_SERVE_FORM0(serve_op::DocsStatus, "docs_status", "DocsStatus")
VYN_SERVE_FORM(serve_op::LanBootstrap, "lan_bootstrap", "LanBootstrap", serve_field("port", &R::port))
VYN_SERVE_FORM0(serve_op::LanStop, "lan_stop", "LanStop")
VYN_SERVE_FORM0(serve_op::LanStatus, "lan_status", "LanStatus")

VYN_SERVE_FORM(serve_outcome::Entry, "entry", "Entry", serve_field("entry", &R::entry))
VYN_SERVE_FORM0(serve_outcome::Missing, "missing", "Missing")
VYN_SERVE_FORM(serve_outcome::Attached, "attached", "Attached", serve_field("entry", &R::entry),
               serve_field("bytes", &R::bytes))
VYN_SERVE_FORM(serve_outcome::Removed, "removed", "Removed", serve_field("entry", &R::entry))
VYN_SERVE_FORM(serve_outcome::Listed, "listed", "Listed", serve_field("entries", &R::entries))
VYN_SERVE_FORM(serve_outcome::Refused, "refused", "Refused", serve_field("error", &R::error))
VYN_SERVE_FORM(serve_outcome::DocsStatus, "docs_status", "DocsStatus", serve_field("port", &R::port),
               serve_field_omitted("error", &R::error))
VYN_SERVE_FORM(serve_outcome::LanUp, "lan_up", "LanUp", serve_field("url", &R::url),
               serve_field("shas", &R::shas), serve_field("port", &R::port),
               serve_field("already_up", &R::already_up), serve_field("binder", &R::binder))
VYN_SERVE_FORM(serve_outcome::LanStopped, "lan_stopped", "LanStopped", serve_field("code", &R::code))
VYN_SERVE_FORM(serve_outcome::LanRefused, "lan_refused", "LanRefused", serve_field("code", &R::code))

#undef VYN_SERVE_FORM
#undef VYN_SERVE_FORM0

// Which record is being read, for the texts.
struct ServeRecordKind {
    std::string_view tag_key;  // "op" / "outcome"
    std::string_view record;   // "ServeRequest" / "ServeResult"
};
constexpr ServeRecordKind serve_request_kind{"op", "ServeRequest"};
constexpr ServeRecordKind serve_result_kind{"outcome", "ServeResult"};

// ---- writing ----

Json serve_put(const std::string& v) {
    return v;
}
Json serve_put(std::uint64_t v) {
    return v;
}
Json serve_put(std::uint16_t v) {
    return v;
}
Json serve_put(bool v) {
    return v;
}
Json serve_put(const store::ServedEntry& v) {
    return proto::encode_record(v);
}
Json serve_put(const std::vector<store::ServedEntry>& v) {
    Json out = Json::array();
    for (const auto& e : v)
        out.push_back(proto::encode_record(e));
    return out;
}
Json serve_put(const std::vector<std::pair<std::string, std::string>>& v) {
    Json out = Json::array();
    for (const auto& [a, b] : v)
        out.push_back(Json::array({a, b}));
    return out;
}
template <class T>
Json serve_put(const std::optional<T>& v) {
    if (!v) return nullptr;
    return serve_put(*v);
}

template <class R>
Json serve_write(std::string_view tag_key, const R& record) {
    Json out = Json::object();
    out[std::string(tag_key)] = std::string(ServeForm<R>::tag);
    auto put = [&](const auto& f) {
        Json value = serve_put(record.*(f.member));
        if (!(f.omitted_when_none && value.is_null())) out[std::string(f.key)] = std::move(value);
    };
    std::apply([&](const auto&... f) { (put(f), ...); }, ServeForm<R>::fields);
    return out;
}

// ---- reading ----

// What a value is, as the messages name it.
std::string serve_found(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string:
            return fmt::format("string {}", v.dump());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "unit value";
    }
}

std::string serve_invalid_type(const Json& v, std::string_view what) {
    return fmt::format("invalid type: {}, expected {}", serve_found(v), what);
}

using ServeFault = std::optional<std::string>;

// An unsigned integer no larger than `max`.
ServeFault serve_take_unsigned(const Json& v, std::uint64_t max, std::string_view what, std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > max) return fmt::format("invalid value: {}, expected {}", serve_found(v), what);
        out = n;
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > max)
            return fmt::format("invalid value: {}, expected {}", serve_found(v), what);
        out = static_cast<std::uint64_t>(n);
        return std::nullopt;
    }
    return serve_invalid_type(v, what);
}

ServeFault serve_take(const Json& v, std::string& out) {
    if (!v.is_string()) return serve_invalid_type(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
}
ServeFault serve_take(const Json& v, std::uint64_t& out) {
    return serve_take_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}
ServeFault serve_take(const Json& v, std::uint16_t& out) {
    std::uint64_t n = 0;
    if (auto fault = serve_take_unsigned(v, 65'535, "u16", n)) return fault;
    out = static_cast<std::uint16_t>(n);
    return std::nullopt;
}
ServeFault serve_take(const Json& v, bool& out) {
    if (!v.is_boolean()) return serve_invalid_type(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
}
ServeFault serve_take(const Json& v, store::ServedEntry& out) {
    if (!v.is_object()) return serve_invalid_type(v, "struct ServedEntry");
    // The registry file refuses keys it does not know; an answer ignores them,
    // so a newer daemon's entry still reads here.
    static constexpr std::array<std::string_view, 10> entry_keys{
        "id", "kind", "path", "served_name", "registered_at_ms", "ttl_ms", "audience", "origin", "adapter",
        "short_alias"};
    Json known = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
        if (std::ranges::find(entry_keys, it.key()) != entry_keys.end()) known[it.key()] = it.value();
    auto entry = proto::decode_record<store::ServedEntry>(known);
    if (!entry) return entry.error().text();
    out = std::move(*entry);
    return std::nullopt;
}
ServeFault serve_take(const Json& v, std::vector<store::ServedEntry>& out) {
    if (!v.is_array()) return serve_invalid_type(v, "a sequence");
    out.clear();
    for (const auto& item : v) {
        store::ServedEntry entry;
        if (auto fault = serve_take(item, entry)) return fault;
        out.push_back(std::move(entry));
    }
    return std::nullopt;
}
ServeFault serve_take(const Json& v, std::vector<std::pair<std::string, std::string>>& out) {
    if (!v.is_array()) return serve_invalid_type(v, "a sequence");
    out.clear();
    for (const auto& item : v) {
        if (!item.is_array()) return serve_invalid_type(item, "a tuple of size 2");
        if (item.size() != 2)
            return fmt::format("invalid length {}, expected a tuple of size 2", item.size());
        std::pair<std::string, std::string> pair;
        if (auto fault = serve_take(item[0], pair.first)) return fault;
        if (auto fault = serve_take(item[1], pair.second)) return fault;
        out.push_back(std::move(pair));
    }
    return std::nullopt;
}
template <class T>
ServeFault serve_take(const Json& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    T value{};
    if (auto fault = serve_take(v, value)) return fault;
    out = std::move(value);
    return std::nullopt;
}

template <class T>
constexpr bool serve_is_optional = false;
template <class T>
constexpr bool serve_is_optional<std::optional<T>> = true;

template <class T>
struct ServeMemberOf;
template <class R, class T>
struct ServeMemberOf<ServeField<R, T>> {
    using type = T;
};

// The tag's word, checked: a string naming one of the variant's words.
template <class V>
constexpr auto serve_tags() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, sizeof...(I)>{
            ServeForm<std::variant_alternative_t<I, V>>::tag...};
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class V>
std::expected<std::size_t, std::string> serve_tag_index(const Json& tag) {
    if (!tag.is_string()) return std::unexpected(serve_invalid_type(tag, "variant identifier"));
    static constexpr auto tags = serve_tags<V>();
    const auto& word = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < tags.size(); ++i)
        if (tags[i] == word) return i;
    std::string choices;
    for (std::size_t i = 0; i < tags.size(); ++i)
        choices += fmt::format("{}`{}`", i == 0 ? "" : ", ", tags[i]);
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", word, choices));
}

// The variant's fields from an object: every key but the tag matched by name,
// unknown keys skipped; then the required fields that did not come.
template <class R>
std::expected<R, std::string> serve_read_object(const Json& object, std::string_view tag_key) {
    R out{};
    constexpr std::size_t count = std::tuple_size_v<decltype(ServeForm<R>::fields)>;
    std::array<bool, count> seen{};
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        if (key == tag_key) continue;
        ServeFault fault;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((key == std::get<I>(ServeForm<R>::fields).key
                        ? (seen[I] = true,
                           fault = serve_take(it.value(), out.*(std::get<I>(ServeForm<R>::fields).member)),
                           true)
                        : false) ||
                   ...);
        }
        (std::make_index_sequence<count>{});
        if (fault) return std::unexpected(std::move(*fault));
    }
    std::optional<std::string> missing;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((!seen[I] && !serve_is_optional<typename ServeMemberOf<
                                std::remove_cvref_t<decltype(std::get<I>(ServeForm<R>::fields))>>::type>
                    ? (missing = fmt::format("missing field `{}`", std::get<I>(ServeForm<R>::fields).key),
                       true)
                    : false) ||
               ...);
    }
    (std::make_index_sequence<count>{});
    if (missing) return std::unexpected(std::move(*missing));
    return out;
}

// The variant's fields from an array: the values after the tag, in order.
template <class R>
std::expected<R, std::string> serve_read_array(const Json& array, std::string_view record) {
    R out{};
    constexpr std::size_t count = std::tuple_size_v<decltype(ServeForm<R>::fields)>;
    const std::size_t given = array.size() - 1;
    if (given > count)
        return std::unexpected(fmt::format("invalid length {}, expected {} element{} in sequence", given,
                                           count, count == 1 ? "" : "s"));
    // Only a last field added later may be left off: the listener's binder of
    // LanUp, the docs listener's failure of DocsStatus.
    const bool short_allowed =
        (std::is_same_v<R, serve_outcome::LanUp> || std::is_same_v<R, serve_outcome::DocsStatus>) &&
        given + 1 == count;
    if (given < count && !short_allowed)
        return std::unexpected(
            fmt::format("invalid length {}, expected struct variant {}::{} with {} elements", given, record,
                        ServeForm<R>::name, count));
    ServeFault fault;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((I < given
                    ? (fault = serve_take(array[I + 1], out.*(std::get<I>(ServeForm<R>::fields).member)),
                       fault.has_value())
                    : false) ||
               ...);
    }
    (std::make_index_sequence<count>{});
    if (fault) return std::unexpected(std::move(*fault));
    return out;
}

template <class V, std::size_t I>
std::expected<V, std::string> serve_read_alt(const Json& payload, const ServeRecordKind& kind,
                                             bool is_array) {
    using R = std::variant_alternative_t<I, V>;
    auto read =
        is_array ? serve_read_array<R>(payload, kind.record) : serve_read_object<R>(payload, kind.tag_key);
    if (!read) return std::unexpected(read.error());
    return V(std::in_place_index<I>, std::move(*read));
}

template <class V>
std::expected<V, std::string> serve_read(const Json& payload, const ServeRecordKind& kind) {
    const bool is_array = payload.is_array();
    if (!payload.is_object() && !is_array)
        return std::unexpected(
            serve_invalid_type(payload, fmt::format("internally tagged enum {}", kind.record)));
    const Json* tag = nullptr;
    if (is_array) {
        if (payload.empty()) return std::unexpected(fmt::format("missing field `{}`", kind.tag_key));
        tag = &payload[0];
    } else {
        auto it = payload.find(std::string(kind.tag_key));
        if (it == payload.end()) return std::unexpected(fmt::format("missing field `{}`", kind.tag_key));
        tag = &*it;
    }
    auto index = serve_tag_index<V>(*tag);
    if (!index) return std::unexpected(index.error());
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array{&serve_read_alt<V, I>...};
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
    return readers[*index](payload, kind, is_array);
}

}  // namespace

Json serve_request_json(const ServeRequest& request) {
    return std::visit([](const auto& r) { return serve_write(serve_request_kind.tag_key, r); }, request);
}

Json serve_result_json(const ServeResult& result) {
    return std::visit([](const auto& r) { return serve_write(serve_result_kind.tag_key, r); }, result);
}

std::expected<ServeRequest, std::string> serve_request_read(const Json& payload) {
    return serve_read<ServeRequest>(payload, serve_request_kind);
}

std::expected<ServeResult, std::string> serve_result_read(const Json& payload) {
    return serve_read<ServeResult>(payload, serve_result_kind);
}

std::string_view serve_request_tag(const ServeRequest& request) {
    return std::visit([](const auto& r) { return ServeForm<std::remove_cvref_t<decltype(r)>>::tag; },
                      request);
}

std::string_view serve_result_tag(const ServeResult& result) {
    return std::visit([](const auto& r) { return ServeForm<std::remove_cvref_t<decltype(r)>>::tag; }, result);
}

}  // namespace vyn::daemon
