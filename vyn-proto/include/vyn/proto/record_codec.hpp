#pragma once
// The JSON codec of the records that travel on the daemon's sockets, on the peer wire
// and in the stores. A record's wire form is stated once, as a table of fields next to
// the record; one generic encoder and decoder read every table:
//
//     struct InputReq {
//         std::uint64_t session_id = 0;
//         std::string data_b64;
//         std::optional<std::uint64_t> op_id;
//         bool ack = true;
//     };
//     template <> struct vyn::proto::Codec<InputReq> {
//         static constexpr auto fields = std::tuple{
//             field("session_id", &InputReq::session_id),             // always / required
//             field("data_b64", &InputReq::data_b64, always, required),
//             field("op_id", &InputReq::op_id, omitted, default_none),
//             field("ack", &InputReq::ack, always, default_value(true)),
//         };
//     };
//     Json j = encode_record(req);                     // keys in table order
//     auto r = decode_record<InputReq>(env.payload);   // std::expected<InputReq, RecordError>
//
// A specialisation lives in namespace vyn::proto (or is written with the
// qualified name at global scope), next to its record.
//
// Write policies: `always` (an empty optional is written as null), `omitted`
// (left out when none, empty, false or zero), `omitted_when(x)` (left out when equal
// to x). Read policies: `required`, `default_none` / `default_empty` (the type's
// empty value: none, empty, false, 0, null), `default_value(x)`, `default_initial`
// (the member keeps the initialiser the record's definition gives it).
// A stored document edited by hand may say null for "not set": a table that
// declares `static constexpr bool null_reads_as_absent = true;` reads every key
// whose value is null as a missing key (its read policy applies).
// A format that refuses keys it does not know declares
// `static constexpr bool unknown_keys_refused = true;`: an object holding a key
// that its table (flattened parts included) does not name is then refused with
// "unknown field `<key>`", wherever the record is read, nested ones included.
// Reading: otherwise unknown keys are ignored; a key given twice in the parsed text has
// already collapsed to its last value (record_repeats.hpp judges the repeats a
// parse listed against a table, for formats that refuse some of them); integers must be JSON integers inside the
// field's range (no fractions, no text, no negatives for unsigned types).
// Enumerations written as bare words declare `EnumWords<E>`; a type with a wire
// form of its own (a tagged union, say) specialises `ValueCodec<T>`, and
// `flatten(&R::part)` writes a part's keys into the record's own object.
// A closed set of records is a std::variant of them. Internally tagged
// (`TaggedUnion<V>`: the tag key and one word per alternative): written as the
// tag first, then the held alternative's keys; read by the tag, found anywhere
// in the object and matched exactly, a missing tag or a word outside the set
// being an error on the tag key. Untagged (`UntaggedUnion<V>`): written as the
// held alternative's keys; read as the first alternative that reads.
// `encode_value` / `decode_value` take a record, a union or any other value.
// One field can have a form of its own, for a value stored other than its type
// says (a flag kept as a word, a duration as its count):
// `field_as<Form>(name, member, write, read)`, where Form has the two functions of
// a ValueCodec for the member's type (for an optional member, its contained
// type: none stays null or absent, as the policies say).
// Error texts name the field and the expected type, never the value read: a
// payload may hold a code or a ticket. A value that is not an object where a
// record or a tagged union stands is "expected an object", unless the table (or
// the union) names what it reads, for formats whose errors say so:
// `static constexpr std::string_view expecting = "struct AttachClientPolicy";`.

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyn/proto/record_error.hpp"

namespace vyn::proto {

// Written JSON keeps the keys in the order they were put in.
using Json = nlohmann::ordered_json;

// Specialise with `static constexpr auto fields = std::tuple{field(...), ...};`.
template <class R>
struct Codec;

// Specialise with `static constexpr std::array words{std::pair{E::A, std::string_view("a")}, ...};`.
template <class E>
struct EnumWords;

// Specialise for a type whose wire form is not a plain record, enumeration or
// container: `static void write(Json& out, const T&)` and
// `template <class J> static std::expected<T, RecordError> read(const J&)`.
template <class T>
struct ValueCodec;

// Specialise for a std::variant of records told apart by a tag key:
//     template <> struct TaggedUnion<SyncRecord> {
//         static constexpr std::string_view tag = "kind";
//         static constexpr auto words = kind_words<SyncRecord>(kind<Request>("request"), kind<Deny>("deny"));
//     };
// Each word is written beside the alternative it names, so that reordering
// the variant cannot give a kind to another record; `words[i]` is then the
// word of alternative i. No alternative's table may hold the tag key.
template <class V>
struct TaggedUnion;

template <class A>
struct KindWord {
    std::string_view word;
};
template <class A>
consteval KindWord<A> kind(std::string_view word) {
    return {word};
}

namespace codec {
template <class A, class V>
struct alternative_of;
template <class A, class... Alts>
struct alternative_of<A, std::variant<Alts...>> {
    static constexpr std::size_t count = (std::size_t{std::is_same_v<A, Alts>} + ...);
    static constexpr std::size_t index = [] {
        std::size_t i = 0;
        bool found = false;
        ((found = found || std::is_same_v<A, Alts>, i += found ? 0 : 1), ...);
        return i;
    }();
};
}  // namespace codec

// The words of a tagged union's alternatives, in the variant's order; every
// alternative named exactly once.
template <class V, class... A>
consteval auto kind_words(KindWord<A>... words) {
    static_assert(sizeof...(A) == std::variant_size_v<V>, "one kind word per alternative");
    static_assert(((codec::alternative_of<A, V>::count == 1) && ...),
                  "a kind word names no alternative, or two");
    std::array<std::string_view, std::variant_size_v<V>> out{};
    ((out[codec::alternative_of<A, V>::index] = words.word), ...);
    for (std::string_view word : out)
        if (word.empty()) throw "an alternative is named twice, another not at all";
    return out;
}

// Specialise (with an empty body) for a std::variant of records told apart by
// their keys: the first alternative that reads wins, so list the one with
// more required keys first.
template <class V>
struct UntaggedUnion;

namespace codec {

struct Always {};
struct Omitted {};
template <class V>
struct OmittedWhen {
    V value;
};
struct Required {};
struct DefaultEmpty {};
template <class V>
struct DefaultValue {
    V value;
};
struct DefaultInitial {};

inline constexpr Always always{};
inline constexpr Always null_when_none{};  // `always` on an optional: none is written as null
inline constexpr Omitted omitted{};
template <class V>
constexpr OmittedWhen<V> omitted_when(V value) {
    return {value};
}
inline constexpr Required required{};
inline constexpr DefaultEmpty default_none{};
inline constexpr DefaultEmpty default_empty{};
template <class V>
constexpr DefaultValue<V> default_value(V value) {
    return {value};
}
inline constexpr DefaultInitial default_initial{};

// `Form` void: the member's type decides its wire form.
template <class R, class T, class W, class Rd, class Form = void>
struct Field {
    using record_type = R;
    using value_type = T;
    using form_type = Form;
    std::string_view name;
    T R::*member;
    W write;
    Rd read;
};

// The member's own fields are written into, and read from, the enclosing object.
template <class R, class T>
struct Flatten {
    using record_type = R;
    using value_type = T;
    T R::*member;
};

template <class R, class T, class W = Always, class Rd = Required>
constexpr Field<R, T, W, Rd> field(std::string_view name, T R::*member, W write = {}, Rd read = {}) {
    return {name, member, write, read};
}

template <class Form, class R, class T, class W = Always, class Rd = Required>
constexpr Field<R, T, W, Rd, Form> field_as(std::string_view name, T R::*member, W write = {}, Rd read = {}) {
    return {name, member, write, read};
}

template <class R, class T>
constexpr Flatten<R, T> flatten(T R::*member) {
    return {member};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept HasRecordCodec = requires {
    Codec<T>::fields;
};
template <class T>
concept HasEnumWords = std::is_enum_v<T> && requires {
    EnumWords<T>::words;
};
template <class T>
concept HasValueCodec = requires {
    sizeof(ValueCodec<T>);
};
template <class T>
concept WireInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};
template <class T>
concept HasTaggedUnion = is_variant<T>::value && requires {
    TaggedUnion<T>::tag;
    TaggedUnion<T>::words;
};
template <class T>
concept HasUntaggedUnion = is_variant<T>::value && requires {
    sizeof(UntaggedUnion<T>);
};

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return "i64";
    else if constexpr (std::is_unsigned_v<T>)
        return "unsigned integer";
    else
        return "integer";
}

template <class T>
bool is_empty_value(const T& v) {
    if constexpr (is_optional<T>::value)
        return !v.has_value();
    else if constexpr (std::is_same_v<T, bool>)
        return !v;
    else if constexpr (WireInteger<T> || std::is_floating_point_v<T>)
        return v == T{};
    else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, nlohmann::json>)
        return v.is_null();
    else if constexpr (requires { v.empty(); })
        return v.empty();
    else
        return false;
}

template <class T>
void write_value(Json& out, const T& v);
template <class T, class J>
std::expected<T, RecordError> read_value(const J& in);

template <class R>
constexpr bool null_reads_as_absent() {
    if constexpr (requires { Codec<R>::null_reads_as_absent; })
        return Codec<R>::null_reads_as_absent;
    else
        return false;
}

template <class R>
constexpr bool unknown_keys_refused() {
    if constexpr (requires { Codec<R>::unknown_keys_refused; })
        return Codec<R>::unknown_keys_refused;
    else
        return false;
}

// "expected struct X" for a table or union that names itself, else "expected an object".
template <class T>
std::string not_an_object() {
    if constexpr (requires { T::expecting; })
        return "expected " + std::string(T::expecting);
    else
        return "expected an object";
}

template <class R>
bool is_table_key(std::string_view key);

template <class Fld>
bool names_key(const Fld& f, std::string_view key) {
    if constexpr (requires { f.name; }) {
        return f.name == key;
    } else {
        static_assert(HasRecordCodec<typename Fld::value_type>,
                      "a table that refuses unknown keys can flatten only parts with a field table");
        return is_table_key<typename Fld::value_type>(key);
    }
}

template <class R>
bool is_table_key(std::string_view key) {
    return std::apply([&](const auto&... f) { return (names_key(f, key) || ...); }, Codec<R>::fields);
}

// A field's value through its own form, or through its type's when it has none.
template <class Form, class T>
void write_as(Json& out, const T& v) {
    if constexpr (std::is_void_v<Form>) {
        write_value(out, v);
    } else if constexpr (is_optional<T>::value) {
        if (v)
            Form::write(out, *v);
        else
            out = nullptr;
    } else {
        Form::write(out, v);
    }
}

template <class Form, class T, class J>
std::expected<T, RecordError> read_as(const J& in) {
    if constexpr (std::is_void_v<Form>) {
        return read_value<T>(in);
    } else if constexpr (is_optional<T>::value) {
        if (in.is_null()) return T{};
        auto v = Form::read(in);
        if (!v) return std::unexpected(std::move(v.error()));
        return T(std::move(*v));
    } else {
        return Form::read(in);
    }
}

}  // namespace codec

template <class E>
requires codec::HasEnumWords<E>
constexpr std::string_view enum_word(E value) {
    for (const auto& [v, word] : EnumWords<E>::words)
        if (v == value) return word;
    return {};
}

template <class E>
requires codec::HasEnumWords<E>
constexpr std::optional<E> enum_from_word(std::string_view word) {
    for (const auto& [v, w] : EnumWords<E>::words)
        if (w == word) return v;
    return std::nullopt;
}

// A record as its JSON object, keys in the order of its table.
template <class R>
requires codec::HasRecordCodec<R> Json encode_record(const R& record);

// A record from a JSON value (a payload as read, or a written value).
template <class R, class J>
requires codec::HasRecordCodec<R> std::expected<R, RecordError> decode_record(const J& value);

namespace codec {

template <class R, class Fld>
void write_field(Json& out, const R& record, const Fld& f) {
    if constexpr (requires { f.name; }) {
        const auto& v = record.*(f.member);
        using W = std::remove_cvref_t<decltype(f.write)>;
        if constexpr (std::is_same_v<W, Omitted>) {
            if (is_empty_value(v)) return;
        } else if constexpr (!std::is_same_v<W, Always>) {
            if (v == f.write.value) return;
        }
        Json& slot = out[std::string(f.name)];
        write_as<typename Fld::form_type>(slot, v);
    } else {
        Json inner = Json::object();
        write_value(inner, record.*(f.member));
        for (auto& [key, value] : inner.items())
            out[key] = std::move(value);
    }
}

template <class R, class J, class Fld>
bool read_field(R& record, const J& object, const Fld& f, std::optional<RecordError>& error) {
    if constexpr (requires { f.name; }) {
        using T = typename Fld::value_type;
        using Rd = std::remove_cvref_t<decltype(f.read)>;
        auto it = object.find(f.name);
        bool absent = it == object.end();
        if constexpr (null_reads_as_absent<R>()) absent = absent || it->is_null();
        if (absent) {
            if constexpr (std::is_same_v<Rd, Required>) {
                error = RecordError{RecordError::Kind::Missing, std::string(f.name), {}};
                return false;
            } else if constexpr (std::is_same_v<Rd, DefaultEmpty>) {
                record.*(f.member) = T{};
            } else if constexpr (!std::is_same_v<Rd, DefaultInitial>) {
                record.*(f.member) = T(f.read.value);
            }
            // default_initial: the member keeps what the record was built with.
            return true;
        }
        auto v = read_as<typename Fld::form_type, T>(*it);
        if (!v) {
            error = std::move(v.error()).under(f.name);
            return false;
        }
        record.*(f.member) = std::move(*v);
        return true;
    } else {
        using T = std::remove_cvref_t<decltype(record.*(f.member))>;
        auto v = read_value<T>(object);
        if (!v) {
            error = std::move(v.error());
            return false;
        }
        record.*(f.member) = std::move(*v);
        return true;
    }
}

template <class Fld>
constexpr bool field_named(const Fld& f, std::string_view key) {
    if constexpr (requires { f.name; })
        return f.name == key;
    else
        return false;
}

// Whether a record's own table writes `key` (flattened parts are not looked into).
template <class R>
constexpr bool table_has_key(std::string_view key) {
    return std::apply([&](const auto&... f) { return (field_named(f, key) || ...); }, Codec<R>::fields);
}

template <class V, std::size_t... I>
constexpr bool alternatives_leave_tag(std::index_sequence<I...>) {
    return (!table_has_key<std::variant_alternative_t<I, V>>(TaggedUnion<V>::tag) && ...);
}

template <class V>
void write_union(Json& out, const V& v) {
    out = Json::object();
    if constexpr (HasTaggedUnion<V>) {
        static_assert(TaggedUnion<V>::words.size() == std::variant_size_v<V>, "one tag word per alternative");
        static_assert(alternatives_leave_tag<V>(std::make_index_sequence<std::variant_size_v<V>>{}),
                      "an alternative's table holds the tag key");
        out[std::string(TaggedUnion<V>::tag)] = std::string(TaggedUnion<V>::words[v.index()]);
    }
    std::visit(
        [&](const auto& alt) {
            using A = std::remove_cvref_t<decltype(alt)>;
            static_assert(HasRecordCodec<A>, "a union's alternatives are records");
            std::apply([&](const auto&... f) { (write_field(out, alt, f), ...); }, Codec<A>::fields);
        },
        v);
}

template <class V, class J, std::size_t... I>
std::expected<V, RecordError> read_alternative(std::size_t index, const J& in, std::index_sequence<I...>) {
    std::optional<std::expected<V, RecordError>> out;
    auto one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
        if (index != N) return;
        auto v = decode_record<std::variant_alternative_t<N, V>>(in);
        if (v)
            out.emplace(V(std::in_place_index<N>, std::move(*v)));
        else
            out.emplace(std::unexpected(std::move(v.error())));
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
    return std::move(*out);
}

template <class V, class J>
std::expected<V, RecordError> read_tagged(const J& in) {
    constexpr std::string_view tag = TaggedUnion<V>::tag;
    if (!in.is_object()) return std::unexpected(RecordError::invalid(not_an_object<TaggedUnion<V>>()));
    auto it = in.find(tag);
    if (it == in.end()) return std::unexpected(RecordError{RecordError::Kind::Missing, std::string(tag), {}});
    auto unknown = [&] {
        std::string text = "expected one of";
        bool first = true;
        for (std::string_view word : TaggedUnion<V>::words) {
            text += first ? " \"" : ", \"";
            text += word;
            text += '"';
            first = false;
        }
        return std::unexpected(RecordError{RecordError::Kind::Invalid, std::string(tag), std::move(text)});
    };
    if (!it->is_string()) return unknown();
    const auto& word = it->template get_ref<const typename J::string_t&>();
    for (std::size_t i = 0; i < TaggedUnion<V>::words.size(); ++i)
        if (TaggedUnion<V>::words[i] == word)
            return read_alternative<V>(i, in, std::make_index_sequence<std::variant_size_v<V>>{});
    return unknown();
}

template <class V, class J, std::size_t... I>
std::expected<V, RecordError> read_first_that_reads(const J& in, std::index_sequence<I...>) {
    std::optional<V> out;
    std::string reasons;
    auto one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
        if (out) return;
        auto v = decode_record<std::variant_alternative_t<N, V>>(in);
        if (v) {
            out.emplace(std::in_place_index<N>, std::move(*v));
            return;
        }
        reasons += reasons.empty() ? "" : "; ";
        reasons += v.error().text();
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
    if (out) return std::move(*out);
    return std::unexpected(RecordError::invalid("no form of the record reads (" + reasons + ")"));
}

template <class V, class J>
std::expected<V, RecordError> read_untagged(const J& in) {
    if (!in.is_object()) return std::unexpected(RecordError::invalid("expected an object"));
    return read_first_that_reads<V>(in, std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class T>
void write_value(Json& out, const T& v) {
    if constexpr (is_optional<T>::value) {
        if (v)
            write_value(out, *v);
        else
            out = nullptr;
    } else if constexpr (HasValueCodec<T>) {
        ValueCodec<T>::write(out, v);
    } else if constexpr (HasRecordCodec<T>) {
        out = encode_record(v);
    } else if constexpr (HasTaggedUnion<T> || HasUntaggedUnion<T>) {
        write_union(out, v);
    } else if constexpr (HasEnumWords<T>) {
        out = std::string(enum_word(v));
    } else if constexpr (std::is_same_v<T, Json>) {
        out = v;
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        out = Json::parse(v.dump());  // rare: a value read elsewhere, written back
    } else if constexpr (std::is_same_v<T, bool> || WireInteger<T> || std::is_floating_point_v<T>) {
        out = v;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out = std::string(std::string_view(v));
    } else if constexpr (is_vector<T>::value) {
        out = Json::array();
        for (const auto& item : v) {
            Json slot;
            write_value(slot, item);
            out.push_back(std::move(slot));
        }
    } else if constexpr (is_string_map<T>::value) {
        // std::map orders std::string keys byte by byte, the order the wire wants.
        out = Json::object();
        for (const auto& [key, item] : v)
            write_value(out[key], item);
    } else {
        static_assert(sizeof(T) == 0, "no wire form for this type: give it a Codec, EnumWords or ValueCodec");
    }
}

template <class T, class J>
std::expected<T, RecordError> read_value(const J& in) {
    if constexpr (is_optional<T>::value) {
        if (in.is_null()) return T{};
        auto v = read_value<typename T::value_type>(in);
        if (!v) return std::unexpected(std::move(v.error()));
        return T(std::move(*v));
    } else if constexpr (HasValueCodec<T>) {
        return ValueCodec<T>::read(in);
    } else if constexpr (HasRecordCodec<T>) {
        return decode_record<T>(in);
    } else if constexpr (HasTaggedUnion<T>) {
        return read_tagged<T>(in);
    } else if constexpr (HasUntaggedUnion<T>) {
        return read_untagged<T>(in);
    } else if constexpr (HasEnumWords<T>) {
        auto expected_words = [] {
            std::string text = "expected one of";
            bool first = true;
            for (const auto& [v, word] : EnumWords<T>::words) {
                text += first ? " \"" : ", \"";
                text += word;
                text += '"';
                first = false;
            }
            return text;
        };
        if (!in.is_string()) return std::unexpected(RecordError::invalid(expected_words()));
        auto v = enum_from_word<T>(in.template get_ref<const typename J::string_t&>());
        if (!v) return std::unexpected(RecordError::invalid(expected_words()));
        return *v;
    } else if constexpr (std::is_same_v<T, Json>) {
        if constexpr (std::is_same_v<J, Json>)
            return in;
        else
            return Json::parse(in.dump());
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        if constexpr (std::is_same_v<J, nlohmann::json>)
            return in;
        else
            return nlohmann::json::parse(in.dump());
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!in.is_boolean()) return std::unexpected(RecordError::invalid("expected a boolean"));
        return in.template get<bool>();
    } else if constexpr (WireInteger<T>) {
        auto bad = [] {
            return std::unexpected(
                RecordError::invalid(std::string("expected ") + std::string(integer_name<T>())));
        };
        if (in.is_number_unsigned()) {
            auto n = in.template get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return bad();
            return static_cast<T>(n);
        }
        if (in.is_number_integer()) {
            auto n = in.template get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (n < 0) return bad();
                if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    return bad();
            } else {
                if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    return bad();
            }
            return static_cast<T>(n);
        }
        return bad();
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!in.is_number()) return std::unexpected(RecordError::invalid("expected a number"));
        return in.template get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!in.is_string()) return std::unexpected(RecordError::invalid("expected a string"));
        return in.template get<std::string>();
    } else if constexpr (is_vector<T>::value) {
        if (!in.is_array()) return std::unexpected(RecordError::invalid("expected an array"));
        T out;
        out.reserve(in.size());
        std::size_t index = 0;
        for (const auto& item : in) {
            auto v = read_value<typename T::value_type>(item);
            // Appended, not `"[" + ...`: g++ 12 takes that form for a copy
            // past the largest object (-Wstringop-overflow).
            if (!v)
                return std::unexpected(
                    std::move(v.error()).under(std::string("[").append(std::to_string(index)).append("]")));
            out.push_back(std::move(*v));
            ++index;
        }
        return out;
    } else if constexpr (is_string_map<T>::value) {
        if (!in.is_object()) return std::unexpected(RecordError::invalid("expected an object"));
        T out;
        for (auto it = in.begin(); it != in.end(); ++it) {
            auto v = read_value<typename T::mapped_type>(it.value());
            if (!v) return std::unexpected(std::move(v.error()).under(it.key()));
            out.emplace(it.key(), std::move(*v));
        }
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no wire form for this type: give it a Codec, EnumWords or ValueCodec");
    }
}

}  // namespace codec

template <class R>
requires codec::HasRecordCodec<R> Json encode_record(const R& record) {
    Json out = Json::object();
    std::apply([&](const auto&... f) { (codec::write_field(out, record, f), ...); }, Codec<R>::fields);
    return out;
}

template <class R, class J>
requires codec::HasRecordCodec<R> std::expected<R, RecordError> decode_record(const J& value) {
    if (!value.is_object()) return std::unexpected(RecordError::invalid(codec::not_an_object<Codec<R>>()));
    if constexpr (codec::unknown_keys_refused<R>()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            if (!codec::is_table_key<R>(it.key()))
                return std::unexpected(RecordError::invalid("unknown field `" + it.key() + "`"));
    }
    R record{};
    std::optional<RecordError> error;
    std::apply([&](const auto&... f) { (void)(codec::read_field(record, value, f, error) && ...); },
               Codec<R>::fields);
    if (error) return std::unexpected(std::move(*error));
    return record;
}

// Any value with a wire form (a record, a union, a word, a container) as JSON.
template <class T>
Json encode_value(const T& value) {
    Json out;
    codec::write_value(out, value);
    return out;
}

template <class T, class J>
std::expected<T, RecordError> decode_value(const J& value) {
    return codec::read_value<T>(value);
}

using codec::always;
using codec::default_empty;
using codec::default_initial;
using codec::default_none;
using codec::default_value;
using codec::field;
using codec::field_as;
using codec::flatten;
using codec::null_when_none;
using codec::omitted;
using codec::omitted_when;
using codec::required;

}  // namespace vyn::proto
