#pragma once
// The frame every manifest record reader follows. A record is declared once,
// in vyn-runtime's src/manifest/record_decls.hpp, where the writers and the
// schema read the same declaration: its name, its key list, and per field the
// key, the member, the value form, what absence gives and (for a named
// default) whether writing leaves the key out at it.
//
//     template <> struct RecordDecl<ShellCapability> {
//         static constexpr std::string_view name = "ShellCapability";
//         static constexpr auto& keys = record_keys::shell_capability;
//         static constexpr auto fields = std::tuple{
//             field("args", &ShellCapability::args, form::list(form::text), default_empty),
//             field("require_approval", &ShellCapability::require_approval, form::word<ShellApproval>,
//                   default_from(default_shell_approval), omitted_at_default),
//             field("class_key", &ShellCapability::class_key, form::optional(form::text), default_empty),
//         };
//     };
//     Read<ShellCapability> read_shell_capability(const Value& v) { return read_record<ShellCapability>(v); }
//
// `read_record` then reads the record from a table (keys matched exactly in the
// order the front-end gives them, undeclared keys skipped with their values, a
// repeated key refused, absent keys settled in declaration order: the first
// required one is "missing field `<key>`") or from an array (element i is field
// i; a required field the array does not reach is "invalid length <i>, expected
// struct <X> with <N> elements"; surplus elements are ignored from text and
// refused from a value tree). Anything else is "invalid type: <found>, expected
// struct <X>". Each table is walked once, in one pass over its keys.
//
// Include this only where records are declared; readers' users need the
// record's own header.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vyn/runtime/manifest/enums.hpp"
#include "vyn/runtime/manifest/toml_value.hpp"
#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

// Specialise with `name`, `keys` (a list of record_keys) and `fields`.
template <class R>
struct RecordDecl;

// ---- value forms: what TOML a field accepts and the type it reads into ----
namespace form {

// A string: "a string".
struct Text {
    using type = std::string;
    Read<std::string> read(const Value& v) const;
};
inline constexpr Text text{};

// A boolean: "a boolean".
struct Boolean {
    using type = bool;
    Read<bool> read(const Value& v) const;
};
inline constexpr Boolean boolean{};

Read<std::int64_t> read_integer(const Value& v, std::int64_t min, std::int64_t max, std::string_view width);

// An integer within the range of `I`; the width's name ("u32", "u64", "usize")
// is what the errors expect.
template <class I>
struct Integer {
    using type = I;
    std::string_view width;
    Read<I> read(const Value& v) const {
        constexpr auto lo = std::numeric_limits<I>::min();
        constexpr auto hi = std::numeric_limits<I>::max();
        constexpr std::int64_t min = std::is_signed_v<I> ? std::int64_t(lo) : 0;
        constexpr std::int64_t max =
            std::uint64_t(hi) > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                ? std::numeric_limits<std::int64_t>::max()
                : std::int64_t(hi);
        auto r = read_integer(v, min, max, width);
        if (!r) return std::unexpected(std::move(r.error()));
        return I(*r);
    }
};
template <class I>
constexpr Integer<I> integer(std::string_view width) {
    static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
    return {width};
}

// Any value read as X; only leaving the key out leaves it not set.
template <class F>
struct Optional {
    using type = std::optional<typename F::type>;
    F inner;
    Read<type> read(const Value& v) const {
        auto r = inner.read(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return type(std::move(*r));
    }
};
template <class F>
constexpr Optional<F> optional(F inner) {
    return {inner};
}

// An array (or array of tables), each element read as X, order kept: "a sequence".
template <class F>
struct List {
    using type = std::vector<typename F::type>;
    F inner;
    Read<type> read(const Value& v) const {
        if (!v.is_array())
            return std::unexpected(toml_err_invalid_type(describe_found(v), "a sequence").at(v));
        type out;
        const std::size_t n = v.size();
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            auto r = inner.read(v.element(i));
            if (!r) return std::unexpected(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    }
};
template <class F>
constexpr List<F> list(F inner) {
    return {inner};
}

// A table with any keys, each value read as X, kept in byte order of the keys:
// "a map". The member is a `std::map<std::string, X, std::less<>>`, so it can
// be looked up with a string_view.
template <class F>
struct Map {
    using type = std::map<std::string, typename F::type, std::less<>>;
    F inner;
    Read<type> read(const Value& v) const {
        if (!v.reads_as_table())
            return std::unexpected(toml_err_invalid_type(describe_found(v), "a map").at(v));
        type out;
        for (const Entry& e : v.entries()) {
            auto r = inner.read(e.value);
            if (!r) {
                r.error().keys.emplace_back(e.key);
                return std::unexpected(std::move(r.error()));
            }
            out.insert_or_assign(std::string(e.key), std::move(*r));
        }
        return out;
    }
};
template <class F>
constexpr Map<F> map(F inner) {
    return {inner};
}

// Any value, kept as written.
struct RawValue {
    using type = TomlValue;
    Read<TomlValue> read(const Value& v) const;
};
inline constexpr RawValue raw_value{};

// A table, kept as written: "a map".
struct RawTable {
    using type = TomlValue;
    Read<TomlValue> read(const Value& v) const;
};
inline constexpr RawTable raw_table{};

// A value read by a named reader: a nested record's (`read_session_role`), or
// an enumeration's (`read_over_cap`).
template <class R>
struct With {
    using type = R;
    Read<R> (*reader)(const Value&);
    Read<R> read(const Value& v) const { return reader(v); }
};
template <class R>
constexpr With<R> with(Read<R> (*reader)(const Value&)) {
    return {reader};
}

// An enumeration value, in either written form.
template <class E>
struct Word {
    using type = E;
    Read<E> read(const Value& v) const { return read_manifest_word<E>(v); }
};
template <class E>
inline constexpr Word<E> word{};

}  // namespace form

// ---- absence rules ----
struct Required {};
inline constexpr Required required{};

// The form's empty value: an empty text, list or map, false, 0, not set.
struct DefaultEmpty {};
inline constexpr DefaultEmpty default_empty{};

// A named default operation, worked out when the key turns out absent.
template <class F>
struct DefaultFrom {
    F make;
};
template <class F>
constexpr DefaultFrom<F> default_from(F make) {
    return {make};
}

template <class T>
struct DefaultValue {
    T value;
};
template <class T>
constexpr DefaultValue<T> default_value(T value) {
    return {value};
}

// ---- writing: when the writers leave a key out ----
// A key is written unless its value is the one the reader gives when the key is
// missing, so writing and reading back lose nothing. Some keys are written even
// then: flags, required keys, and keys whose default is a named value that the
// written form states (`kind = "harness"`). Which of the defaulted keys are
// left out at their default is said with `omitted_at_default`.
enum class Omission : std::uint8_t { Never, AtDefault };

struct OmittedAtDefault {};
inline constexpr OmittedAtDefault omitted_at_default{};

template <class R, class T, class Form, class Absence>
struct Field {
    using record_type = R;
    std::string_view key;
    T R::*member;
    Form form;
    Absence absence;
    Omission omission;
};

namespace detail {

template <class Form, class Absence>
constexpr Omission derived_omission() {
    // An empty value (not set, empty list or map, empty record) is left out; a
    // false flag is written, and so is a named default.
    if constexpr (std::is_same_v<Absence, DefaultEmpty>)
        return std::is_same_v<Form, form::Boolean> ? Omission::Never : Omission::AtDefault;
    else
        return Omission::Never;
}

}  // namespace detail

template <class R, class T, class Form, class Absence>
constexpr Field<R, T, Form, Absence> field(std::string_view key, T R::*member, Form form, Absence absence) {
    static_assert(std::is_same_v<typename Form::type, T>,
                  "the value form reads another type than the field holds");
    return {key, member, form, absence, detail::derived_omission<Form, Absence>()};
}

// A key with a named default that writing leaves out at that default
// (`over_cap = "reject"`).
template <class R, class T, class Form, class Absence>
constexpr Field<R, T, Form, Absence> field(std::string_view key, T R::*member, Form form, Absence absence,
                                           OmittedAtDefault) {
    static_assert(std::is_same_v<typename Form::type, T>,
                  "the value form reads another type than the field holds");
    static_assert(!std::is_same_v<Absence, Required>, "a required key has no default to leave out");
    return {key, member, form, absence, Omission::AtDefault};
}

namespace detail {

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordDecl<R>::fields)>>;

template <class R>
constexpr bool keys_agree() {
    using D = RecordDecl<R>;
    if (field_count<R> != D::keys.size()) return false;
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return ((std::get<I>(D::fields).key == D::keys[I]) && ...);
    }
    (std::make_index_sequence<field_count<R>>{});
}

std::string struct_text(std::string_view name);                      // "struct X"
std::string struct_with_text(std::string_view name, std::size_t n);  // "struct X with N elements"

template <class A>
constexpr bool is_default_value = false;
template <class T>
constexpr bool is_default_value<DefaultValue<T>> = true;

// Gives a field its absent value; a required field gets `missing()` as the error.
template <class R, class Fd, class Missing>
std::optional<ReadError> settle(const Fd& fd, R& out, Missing&& missing) {
    using A = std::remove_cvref_t<decltype(fd.absence)>;
    using T = std::remove_cvref_t<decltype(out.*fd.member)>;
    if constexpr (std::is_same_v<A, Required>) {
        return missing();
    } else if constexpr (std::is_same_v<A, DefaultEmpty>) {
        out.*fd.member = T{};
    } else if constexpr (is_default_value<A>) {
        out.*fd.member = fd.absence.value;
    } else {
        out.*fd.member = fd.absence.make();
    }
    return std::nullopt;
}

// Whether a field has a reading default, and that default: what `settle` gives
// an absent key. The writers compare with it, and the schema states it.
template <class Fd>
constexpr bool has_reading_default =
    !std::is_same_v<std::remove_cvref_t<decltype(std::declval<Fd>().absence)>, Required>;

template <class Fd>
auto reading_default(const Fd& fd) {
    using A = std::remove_cvref_t<decltype(fd.absence)>;
    using T = std::remove_cvref_t<decltype(std::declval<typename Fd::record_type>().*fd.member)>;
    static_assert(!std::is_same_v<A, Required>);
    if constexpr (std::is_same_v<A, DefaultEmpty>) {
        return T{};
    } else if constexpr (is_default_value<A>) {
        return T(fd.absence.value);
    } else {
        return T(fd.absence.make());
    }
}

template <class R, class Fd>
std::optional<ReadError> read_into(const Fd& fd, R& out, const Value& v) {
    auto r = fd.form.read(v);
    if (!r) return std::move(r.error());
    out.*fd.member = std::move(*r);
    return std::nullopt;
}

template <class R>
Read<R> read_table_form(const Value& v) {
    using D = RecordDecl<R>;
    constexpr std::size_t n = field_count<R>;
    R out{};
    std::bitset<n> filled;
    for (const Entry& e : v.entries()) {
        const auto index = match_record_key(D::keys, e.key);
        if (!index) continue;  // undeclared: the value is never looked at
        if (filled[*index]) return std::unexpected(toml_err_duplicate_field(e.key).at(e.value));
        std::optional<ReadError> err;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((*index == I ? (err = read_into(std::get<I>(D::fields), out, e.value), true) : false) ||
                   ...);
        }
        (std::make_index_sequence<n>{});
        if (err) {
            err->keys.emplace_back(e.key);
            return std::unexpected(std::move(*err));
        }
        filled.set(*index);
    }
    std::optional<ReadError> err;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(([&] {
            if (filled[I]) return true;
            const auto& fd = std::get<I>(D::fields);
            err = settle(fd, out, [&] { return toml_err_missing_field(fd.key).at(v); });
            return !err;
        }() && ...));
    }
    (std::make_index_sequence<n>{});
    if (err) return std::unexpected(std::move(*err));
    return out;
}

template <class R>
Read<R> read_array_form(const Value& v) {
    using D = RecordDecl<R>;
    constexpr std::size_t n = field_count<R>;
    const std::size_t length = v.size();
    R out{};
    std::optional<ReadError> err;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(([&] {
            const auto& fd = std::get<I>(D::fields);
            if (I < length) {
                err = read_into(fd, out, v.element(I));
            } else {
                // the missing field's position, not the number of elements given
                err = settle(fd, out,
                             [&] { return toml_err_invalid_length(I, struct_with_text(D::name, n)).at(v); });
            }
            return !err;
        }() && ...));
    }
    (std::make_index_sequence<n>{});
    if (err) return std::unexpected(std::move(*err));
    if (length > n && v.road() == Road::ValueTree)
        return std::unexpected(toml_err_invalid_length(length, "fewer elements in array").at(v));
    return out;
}

}  // namespace detail

template <class R>
Read<R> read_record(const Value& v) {
    static_assert(detail::keys_agree<R>(), "a record declaration must list the keys of its record_keys list");
    if (v.reads_as_table()) return detail::read_table_form<R>(v);
    if (v.is_array()) return detail::read_array_form<R>(v);
    return std::unexpected(
        toml_err_invalid_type(describe_found(v), detail::struct_text(RecordDecl<R>::name)).at(v));
}

}  // namespace vyn::runtime::manifest
