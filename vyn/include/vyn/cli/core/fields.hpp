// The field table of a command record: each field's argument id beside its
// member, stated once in the record, from which both the record's reader and
// the argument ids its definition declares come.
//
//     struct Stop {
//         std::string id;
//         static constexpr auto fields() { return std::tuple{field("id", &Stop::id)}; }
//     };
//     cmd.arg(positional(&Stop::id).required().help("Perch id to stop"));  // id "id", from the table
//
// One generic reader reads every table, by member type: `std::string` and
// `std::filesystem::path` are required values, their optionals values that
// may be absent, `bool` a flag, an unsigned integer a number (the
// definition's value parser has checked its digits), a vector every value
// given. `field_as` reads a value as text and converts it with a hook, whose
// refusal is the value's error; `flatten` reads a part with a table of its
// own into the record; `subgroup` reads the record of the subcommand chosen
// from a command table (an optional member for a group whose subcommand may
// be left out). Fields are read in table order, so the first failure
// reported is that of the first field in the table.
//
// The two sides cannot drift apart unseen: a definition that names a member
// its record's table lacks does not compile; a table field the definition
// does not declare throws when it is read (matches.cpp); and an argument the
// definition declares that no table field reads throws once the record is
// read. The test that reads every command at every depth meets both throws.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/field_names.hpp"
#include "vyn/cli/core/parser.hpp"
#include "vyn/cli/core/reader.hpp"

namespace vyn::cli {

namespace fields {

// `Rec` is the record read, `R` the class that declares the member: a
// record may take its fields and their table from a base.
template <class Rec>
void read_into(FieldReader& r, Rec& record);

template <class Rec, class R, class T>
void read_one(FieldReader& r, Rec& record, const Value<R, T>& f) {
    T& out = record.*f.member;
    if constexpr (std::is_same_v<T, std::string>)
        out = r.text(f.name);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>)
        out = r.optional_text(f.name);
    else if constexpr (std::is_same_v<T, std::filesystem::path>)
        out = std::filesystem::path(r.text(f.name));
    else if constexpr (std::is_same_v<T, std::optional<std::filesystem::path>>)
        out = r.optional_path(f.name);
    else if constexpr (std::is_same_v<T, bool>)
        out = r.flag(f.name);
    else if constexpr (Unsigned<T>)
        out = r.number<T>(f.name);
    else if constexpr (is_optional<T>::value && Unsigned<typename T::value_type>)
        out = r.optional_number<typename T::value_type>(f.name);
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
        out = r.texts(f.name);
    else if constexpr (std::is_same_v<T, std::vector<std::filesystem::path>>)
        out = r.paths(f.name);
    else
        static_assert(sizeof(T) == 0, "no reader for this member type: give the field a hook (field_as)");
}

template <class Rec, class R, class T>
void read_one(FieldReader& r, Rec& record, const Converted<R, T>& f) {
    const std::string text = r.text(f.name);
    if (auto converted = f.convert(text))
        record.*f.member = std::move(*converted);
    else
        r.fail(ParseError{ParseError::Kind::ValueValidation, std::move(converted.error()), {}, {}});
}

template <class Rec, class R, class T>
void read_one(FieldReader& r, Rec& record, const Flattened<R, T>& f) {
    read_into(r, record.*f.member);
}

template <class Rec, class R, class T, class Table>
void read_one(FieldReader& r, Rec& record, const Subgroup<R, T, Table>& f) {
    if constexpr (is_optional<T>::value)
        record.*f.member = r.optional_action(*f.table);
    else
        record.*f.member = r.action(*f.table);
}

template <class Rec>
void read_into(FieldReader& r, Rec& record) {
    if constexpr (HasFields<Rec>) {
        static constexpr auto table = Rec::fields();
        std::apply([&](const auto&... entries) { (read_one(r, record, entries), ...); }, table);
    }
}

}  // namespace fields

// The record R read from `matches` by its field table (a record without a
// table has no fields), or the first failure. Every value of `matches` must
// be read: one left over is an argument of the definition that the table
// lacks, a fault of the program that throws std::logic_error.
template <class R>
std::expected<R, ParseError> read_record(Matches& matches) {
    FieldReader reader(matches);
    R record{};
    fields::read_into(reader, record);
    matches.check_all_taken();
    return reader.done<R>(std::move(record));
}

}  // namespace vyn::cli
