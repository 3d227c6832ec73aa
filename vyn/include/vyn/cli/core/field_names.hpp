// The field table of a command record, as its definition sees it: the entries
// that pair each argument id with its member (fields.hpp reads them), and the
// ids a definition takes from them, so that a definition names a member and
// never types the argument's id again. Kept apart from the reader so that
// command.hpp can take ids from it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace vyn::cli {

namespace fields {

// An argument read by the member's type.
template <class R, class T>
struct Value {
    std::string_view name;
    T R::*member;
};

// An argument read as text and converted by `convert`.
template <class R, class T>
struct Converted {
    std::string_view name;
    T R::*member;
    std::expected<T, std::string> (*convert)(std::string_view);
};

// A part whose own table is read into the enclosing record.
template <class R, class T>
struct Flattened {
    T R::*member;
};

// The record of the subcommand chosen from `table`.
template <class R, class T, class Table>
struct Subgroup {
    T R::*member;
    const Table* table;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept Unsigned = std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

template <class R>
concept HasFields = requires {
    R::fields();
};

}  // namespace fields

template <class R, class T>
constexpr fields::Value<R, T> field(std::string_view name, T R::*member) {
    return {name, member};
}

template <class R, class T>
constexpr fields::Converted<R, T> field_as(std::string_view name, T R::*member,
                                           std::expected<T, std::string> (&convert)(std::string_view)) {
    return {name, member, &convert};
}

template <class R, class T>
constexpr fields::Flattened<R, T> flatten(T R::*member) {
    return {member};
}

template <class R, class T, class Table>
constexpr fields::Subgroup<R, T, Table> subgroup(T R::*member, const Table& table) {
    return {member, &table};
}

namespace fields {

// The argument id the table of R gives `member`; a member the table lacks
// throws, which while compiling is a compile error.
template <class R, class T>
consteval std::string_view name_of(T R::*member) {
    std::string_view out;
    if constexpr (HasFields<R>) {
        std::apply(
            [&](const auto&... entries) {
                (
                    [&](const auto& e) {
                        using E = std::remove_cvref_t<decltype(e)>;
                        if constexpr (std::is_same_v<E, Value<R, T>> || std::is_same_v<E, Converted<R, T>>)
                            if (e.member == member) out = e.name;
                    }(entries),
                    ...);
            },
            R::fields());
    }
    if (out.empty()) throw "a definition names a member that its record's field table lacks";
    return out;
}

}  // namespace fields

// The id of a field that takes a value, for a definition: `option(&Create::cwd)`.
struct ValueField {
    std::string_view id;
    template <class R, class T>
    requires(!std::is_same_v<T, bool>) consteval ValueField(T R::*member) : id(fields::name_of(member)) {}
};

// The id of a flag field, for a definition: `flag(&Purge::yes)`.
struct FlagField {
    std::string_view id;
    template <class R>
    consteval FlagField(bool R::*member) : id(fields::name_of(member)) {}
};

// The id of any field, for the argument relations of a definition:
// `.conflicts_with(&Access::endpoint_rules)`.
struct FieldId {
    std::string_view id;
    template <class R, class T>
    consteval FieldId(T R::*member) : id(fields::name_of(member)) {}
};

}  // namespace vyn::cli
