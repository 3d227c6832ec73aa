// The reader side of a command row: reads the fields of one command's record
// from its parse result, in field order, moving each value out as it is read.
// Only the generic reader of the field tables (fields.hpp) drives it.
// The first failure is kept, the reading goes on, and done() returns it.
//
// Every id read must be one the command's definition declares: the parse
// result knows its command's ids, and taking any other throws (a reader
// fault, found by the test that reads every command at every depth).
#pragma once

#include <charconv>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {

class FieldReader {
  public:
    explicit FieldReader(Matches& matches) : m_(matches) {}

    // A required value; the missing-argument error when there is none.
    std::string text(std::string_view id) { return keep(m_.take_required(id)).value_or(""); }
    std::optional<std::string> optional_text(std::string_view id) { return m_.take_value(id); }
    std::optional<std::filesystem::path> optional_path(std::string_view id) {
        if (auto v = m_.take_value(id)) return std::filesystem::path(std::move(*v));
        return std::nullopt;
    }
    bool flag(std::string_view id) { return keep(m_.take_flag(id)).value_or(false); }
    // An unsigned number whose definition's value parser (value_parsers.hpp)
    // kept it as plain decimal digits; required, or absent when not given.
    template <class N>
    N number(std::string_view id) {
        return to_number<N>(id, keep(m_.take_required(id))).value_or(N{});
    }
    template <class N>
    std::optional<N> optional_number(std::string_view id) {
        return to_number<N>(id, m_.take_value(id));
    }
    // Every value, in command-line order.
    std::vector<std::string> texts(std::string_view id) { return m_.take_values(id); }
    std::vector<std::filesystem::path> paths(std::string_view id) {
        std::vector<std::filesystem::path> out;
        for (std::string& v : m_.take_values(id))
            out.emplace_back(std::move(v));
        return out;
    }

    // The record of the subcommand chosen under a group that requires one.
    template <class Table>
    typename Table::Variant action(const Table& table) {
        return keep(table.read(m_)).value_or(typename Table::Variant{});
    }
    // The record of the subcommand chosen under a group whose subcommand is
    // optional: none when the command was typed bare.
    template <class Table>
    std::optional<typename Table::Variant> optional_action(const Table& table) {
        auto name = m_.subcommand_name();
        if (!name || !table.has(*name)) return std::nullopt;
        return keep(table.read(m_));
    }

    void fail(ParseError e) {
        if (!error_) error_ = std::move(e);
    }

    template <class Result, class Value>
    std::expected<Result, ParseError> done(Value value) {
        if (error_) return std::unexpected(std::move(*error_));
        return Result(std::move(value));
    }

  private:
    Matches& m_;
    std::optional<ParseError> error_;

    // Digits that do not read back as an N mean the definition gave the
    // argument no number parser: refused like a bad value, never taken as 0.
    template <class N>
    std::optional<N> to_number(std::string_view id, std::optional<std::string> digits) {
        static_assert(std::is_unsigned_v<N>);
        if (!digits) return std::nullopt;
        N n{};
        auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), n);
        if (ec == std::errc{} && end == digits->data() + digits->size()) return n;
        fail(ParseError{ParseError::Kind::ValueValidation,
                        "invalid value '" + *digits + "' for '" + std::string(id) + "'",
                        {},
                        {}});
        return std::nullopt;
    }

    template <class T>
    std::optional<T> keep(std::expected<T, ParseError> value) {
        if (value) return std::move(*value);
        fail(std::move(value.error()));
        return std::nullopt;
    }
};

}  // namespace vyn::cli
