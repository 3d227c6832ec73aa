#pragma once
// Which repeated keys of a document a record type refuses. The parse keeps the
// later value of a repeated key and lists where it met it (json_read's
// `RepeatedKeys`); this walks each listed place through the type's codec tables,
// alongside the document, to find what the key is there:
//
//   - a key the record's table reads (its own or a flattened part's), or the tag
//     of a tagged union: refused under either rule;
//   - any other key of a record's object: refused only under `RecordKeys`;
//   - a key of a string map (`std::map<std::string, T>`): never refused, the
//     later entry stands;
//   - a key inside a value that no table reads (an unknown key's value, a field
//     held as free JSON, a type with its own ValueCodec or a field form): never
//     refused, as the record never looks at it.
//
// A tagged union is followed by the word its tag holds in the document; an
// untagged union by the first alternative whose table names the step. A place
// that does not fit the type (a wrong JSON type, say) is left to the decoder,
// which refuses it on its own.
//
//     auto doc = store::parse_peer_line_with_repeats(line);
//     auto record = proto::decode_value_refusing_repeats<AttachRecord>(doc->value, doc->repeats,
//                                                                     RepeatRule::ListedKeys);
//
// Include it in .cpp files only: it carries the codec.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vyn/proto/json_read.hpp"
#include "vyn/proto/record_codec.hpp"

namespace vyn::proto {

enum class RepeatRule {
    // A repeat of a key that a record reads fails it; repeats of keys it skips
    // are skipped too, however often they come.
    ListedKeys,
    // A repeat of any key inside a record's object fails it; repeats among a
    // map's keys keep their later entry.
    RecordKeys,
};

namespace repeats {

// What a repeated key is, at its place, for the type read there.
enum class Site { Listed, Unlisted, MapKey, Outside };

using Steps = std::span<const RepeatedKeys::Step* const>;

template <class T, class J>
Site site_of(const J& node, Steps steps, std::string_view key, std::string& path);

inline void path_append_key(std::string& path, std::string_view name) {
    if (!path.empty()) path += '.';
    path += name;
}

// Follows the field of R named `name` (one of its own, or of a flattened part)
// into the value it holds; none when R has no such field.
template <class R, class J>
std::optional<Site> through_field(const J& node, std::string_view name, Steps rest, std::string_view key,
                                  std::string& path) {
    std::optional<Site> out;
    auto one = [&](const auto& f) {
        if (out) return;
        using Fld = std::remove_cvref_t<decltype(f)>;
        if constexpr (requires { f.name; }) {
            if (f.name != name) return;
            if constexpr (!std::is_void_v<typename Fld::form_type>) {
                out = Site::Outside;  // a form of its own reads the value as it likes
            } else {
                auto it = node.find(name);
                if (it == node.end()) {
                    out = Site::Outside;
                    return;
                }
                path_append_key(path, name);
                out = site_of<typename Fld::value_type>(*it, rest, key, path);
            }
        } else {
            out = through_field<typename Fld::value_type>(node, name, rest, key, path);
        }
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, Codec<R>::fields);
    return out;
}

template <class V, class J, std::size_t... I>
Site site_in_alternative(std::size_t index, const J& node, Steps steps, std::string_view key,
                         std::string& path, std::index_sequence<I...>) {
    Site out = Site::Outside;
    (void)((index == I ? (out = site_of<std::variant_alternative_t<I, V>>(node, steps, key, path), true)
                       : false) ||
           ...);
    return out;
}

template <class V, std::size_t... I>
bool any_alternative_lists(std::string_view key, std::index_sequence<I...>) {
    return (codec::is_table_key<std::variant_alternative_t<I, V>>(key) || ...);
}

template <class V, class J, std::size_t... I>
std::optional<Site> through_any_alternative(const J& node, std::string_view name, Steps rest,
                                            std::string_view key, std::string& path,
                                            std::index_sequence<I...>) {
    std::optional<Site> out;
    (void)((out = through_field<std::variant_alternative_t<I, V>>(node, name, rest, key, path)).has_value() ||
           ...);
    return out;
}

template <class T, class J>
Site site_of(const J& node, Steps steps, std::string_view key, std::string& path) {
    using namespace codec;
    if constexpr (is_optional<T>::value) {
        return site_of<typename T::value_type>(node, steps, key, path);
    } else if constexpr (HasValueCodec<T>) {
        return Site::Outside;
    } else if constexpr (HasRecordCodec<T>) {
        if (!node.is_object()) return Site::Outside;
        if (steps.empty()) return is_table_key<T>(key) ? Site::Listed : Site::Unlisted;
        if (steps.front()->index) return Site::Outside;
        return through_field<T>(node, steps.front()->key, steps.subspan(1), key, path)
            .value_or(Site::Outside);
    } else if constexpr (HasTaggedUnion<T>) {
        if (!node.is_object()) return Site::Outside;
        if (steps.empty() && key == TaggedUnion<T>::tag) return Site::Listed;
        auto tag = node.find(TaggedUnion<T>::tag);
        if (tag == node.end() || !tag->is_string()) return Site::Outside;
        const auto& word = tag->template get_ref<const typename J::string_t&>();
        for (std::size_t i = 0; i < TaggedUnion<T>::words.size(); ++i)
            if (TaggedUnion<T>::words[i] == word)
                return site_in_alternative<T>(i, node, steps, key, path,
                                              std::make_index_sequence<std::variant_size_v<T>>{});
        return Site::Outside;
    } else if constexpr (HasUntaggedUnion<T>) {
        constexpr auto alternatives = std::make_index_sequence<std::variant_size_v<T>>{};
        if (!node.is_object()) return Site::Outside;
        if (steps.empty()) return any_alternative_lists<T>(key, alternatives) ? Site::Listed : Site::Unlisted;
        if (steps.front()->index) return Site::Outside;
        return through_any_alternative<T>(node, steps.front()->key, steps.subspan(1), key, path, alternatives)
            .value_or(Site::Outside);
    } else if constexpr (is_vector<T>::value) {
        if (steps.empty() || !steps.front()->index || !node.is_array()) return Site::Outside;
        const std::size_t index = *steps.front()->index;
        if (index >= node.size()) return Site::Outside;
        path += "[" + std::to_string(index) + "]";
        return site_of<typename T::value_type>(node[index], steps.subspan(1), key, path);
    } else if constexpr (is_string_map<T>::value) {
        if (!node.is_object()) return Site::Outside;
        if (steps.empty()) return Site::MapKey;
        if (steps.front()->index) return Site::Outside;
        auto it = node.find(steps.front()->key);
        if (it == node.end()) return Site::Outside;
        path_append_key(path, steps.front()->key);
        return site_of<typename T::mapped_type>(*it, steps.subspan(1), key, path);
    } else {
        return Site::Outside;
    }
}

}  // namespace repeats

// The first listed repeat, in the order the parse met them, that `rule` refuses
// in `value` read as a T: an error naming the key and the object it stands in
// ("duplicate field `text`", "field `reply.results[0]`: duplicate field `path`"),
// never a value. `repeats` must have been filled while reading `value`.
template <class T, class J>
std::optional<RecordError> refused_repeat(const J& value, const RepeatedKeys& repeats, RepeatRule rule) {
    for (const RepeatedKeys::Repeat& repeat : repeats.repeats) {
        const auto steps = repeats.path(repeat.object);
        std::string where;
        const repeats::Site site = repeats::site_of<T>(value, steps, repeat.key, where);
        if (site == repeats::Site::Listed ||
            (rule == RepeatRule::RecordKeys && site == repeats::Site::Unlisted))
            return RecordError{RecordError::Kind::Invalid, std::move(where),
                               "duplicate field `" + repeat.key + "`"};
    }
    return std::nullopt;
}

// decode_value<T>, first refusing the repeats that `rule` refuses.
template <class T, class J>
std::expected<T, RecordError> decode_value_refusing_repeats(const J& value, const RepeatedKeys& repeats,
                                                            RepeatRule rule) {
    if (!repeats.empty())
        if (auto refused = refused_repeat<T>(value, repeats, rule))
            return std::unexpected(std::move(*refused));
    return decode_value<T>(value);
}

}  // namespace vyn::proto
