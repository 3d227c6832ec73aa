#include "vyn/runtime/manifest/value.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "escape.hpp"
#include "toml_access.hpp"
#include "vyn/runtime/manifest/reader.hpp"

namespace vyn::runtime::manifest {

namespace {

bool is_datetime(const toml::node& n) {
    return n.is_date() || n.is_time() || n.is_date_time();
}

// A float as an error shows it: always with a decimal point or exponent, so
// 1.0 does not read as the integer 1.
std::string float_text(double d) {
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".eEna") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

ReadError&& ReadError::at(const Value& v) && {
    if (!span) span = v.span();
    return std::move(*this);
}

Value::Kind Value::kind() const {
    const toml::node& n = ValueAccess::node(*this);
    switch (n.type()) {
        case toml::node_type::string:
            return Kind::String;
        case toml::node_type::integer:
            return Kind::Integer;
        case toml::node_type::floating_point:
            return Kind::Float;
        case toml::node_type::boolean:
            return Kind::Boolean;
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time:
            return datetime_as_text_ ? Kind::String : Kind::DateTime;
        case toml::node_type::array:
            return Kind::Array;
        default:
            return Kind::Table;
    }
}

bool Value::reads_as_text() const {
    const Kind k = kind();
    return k == Kind::String || (k == Kind::DateTime && road_ == Road::ValueTree);
}

std::string Value::text() const {
    const toml::node& n = ValueAccess::node(*this);
    if (const auto* s = n.as_string()) return s->get();
    return datetime_text(n);
}

bool Value::reads_as_table() const {
    const Kind k = kind();
    return k == Kind::Table || (k == Kind::DateTime && road_ == Road::Document);
}

std::int64_t Value::integer() const {
    return ValueAccess::node(*this).as_integer()->get();
}
double Value::floating() const {
    return ValueAccess::node(*this).as_floating_point()->get();
}
bool Value::boolean() const {
    return ValueAccess::node(*this).as_boolean()->get();
}

std::size_t Value::size() const {
    const toml::node& n = ValueAccess::node(*this);
    if (const auto* t = n.as_table()) return t->size();
    if (const auto* a = n.as_array()) return a->size();
    return reads_as_table() ? 1 : 0;
}

Value Value::element(std::size_t i) const {
    const toml::array& a = *ValueAccess::node(*this).as_array();
    return ValueAccess::make(a[i], road_, road_ == Road::Document);
}

std::vector<Entry> Value::entries() const {
    const toml::node& n = ValueAccess::node(*this);
    const bool below = road_ == Road::Document;
    std::vector<Entry> out;
    if (is_datetime(n)) {
        if (reads_as_table())
            out.push_back(
                {datetime_table_key, ValueAccess::make(n, road_, positioned_, /*datetime_as_text=*/true)});
        return out;
    }
    const toml::table* t = n.as_table();
    if (!t) return out;
    out.reserve(t->size());
    if (road_ == Road::ValueTree) {
        // The table is ordered by key bytes already.
        for (const auto& [k, v] : *t)
            out.push_back({k.str(), ValueAccess::make(v, road_, false)});
        return out;
    }
    // Text order, recovered once per table from where each key first stands.
    struct Placed {
        toml::source_position at;
        Entry entry;
    };
    std::vector<Placed> placed;
    placed.reserve(t->size());
    for (const auto& [k, v] : *t)
        placed.push_back({k.source().begin, {k.str(), ValueAccess::make(v, road_, below)}});
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
    });
    for (auto& p : placed)
        out.push_back(p.entry);
    return out;
}

bool Value::is_header_array() const {
    if (road_ != Road::Document) return false;
    const auto* a = ValueAccess::node(*this).as_array();
    if (!a || a->empty()) return false;
    const auto* first = (*a)[0].as_table();
    return first && !first->is_inline();
}

std::optional<SourceSpan> Value::span() const {
    if (!positioned_ || road_ != Road::Document) return std::nullopt;
    const auto& s = ValueAccess::node(*this).source();
    if (s.begin.line == 0) return std::nullopt;
    return SourceSpan{s.begin.line, s.begin.column, s.end.line, s.end.column};
}

std::string describe_found(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::String:
            return "string " + quote_string(v.text());
        case Value::Kind::Integer:
            return fmt::format("integer `{}`", v.integer());
        case Value::Kind::Float:
            return fmt::format("floating point `{}`", float_text(v.floating()));
        case Value::Kind::Boolean:
            return fmt::format("boolean `{}`", v.boolean());
        case Value::Kind::DateTime:
            return v.road() == Road::Document ? "map" : "string " + quote_string(v.text());
        case Value::Kind::Table:
            return "map";
        case Value::Kind::Array:
            return "sequence";
    }
    return "map";
}

ReadError toml_err_duplicate_field(std::string_view key) {
    return {fmt::format("duplicate field `{}`", escape_controls(key)), {}, {}};
}

ReadError toml_err_missing_field(std::string_view key) {
    return {fmt::format("missing field `{}`", escape_controls(key)), {}, {}};
}

ReadError toml_err_invalid_length(std::size_t n, std::string_view expected) {
    return {fmt::format("invalid length {}, expected {}", n, expected), {}, {}};
}

ReadError toml_err_invalid_type(std::string_view found, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", found, expected), {}, {}};
}

ReadError toml_err_invalid_value(std::string_view found, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", found, expected), {}, {}};
}

ReadError toml_err_unknown_variant(std::string_view word, std::span<const std::string_view> words) {
    std::string list;
    if (words.empty()) {
        return {fmt::format("unknown variant `{}`, there are no variants", escape_controls(word)), {}, {}};
    } else if (words.size() == 1) {
        list = fmt::format("`{}`", words[0]);
    } else if (words.size() == 2) {
        list = fmt::format("`{}` or `{}`", words[0], words[1]);
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < words.size(); ++i)
            fmt::format_to(std::back_inserter(list), "{}`{}`", i ? ", " : "", words[i]);
    }
    return {fmt::format("unknown variant `{}`, expected {}", escape_controls(word), list), {}, {}};
}

std::optional<std::size_t> match_record_key(std::span<const std::string_view> keys, std::string_view key) {
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return i;
    return std::nullopt;
}

namespace detail {

std::string struct_text(std::string_view name) {
    return fmt::format("struct {}", name);
}

std::string struct_with_text(std::string_view name, std::size_t n) {
    return fmt::format("struct {} with {} elements", name, n);
}

}  // namespace detail

namespace form {

Read<std::string> Text::read(const Value& v) const {
    if (!v.reads_as_text())
        return std::unexpected(toml_err_invalid_type(describe_found(v), "a string").at(v));
    return v.text();
}

Read<bool> Boolean::read(const Value& v) const {
    if (v.kind() != Value::Kind::Boolean)
        return std::unexpected(toml_err_invalid_type(describe_found(v), "a boolean").at(v));
    return v.boolean();
}

Read<std::int64_t> read_integer(const Value& v, std::int64_t min, std::int64_t max, std::string_view width) {
    if (v.kind() != Value::Kind::Integer)
        return std::unexpected(toml_err_invalid_type(describe_found(v), width).at(v));
    const std::int64_t i = v.integer();
    if (i < min || i > max)
        return std::unexpected(toml_err_invalid_value(fmt::format("integer `{}`", i), width).at(v));
    return i;
}

Read<TomlValue> RawValue::read(const Value& v) const {
    const toml::node& n = ValueAccess::node(v);
    if (ValueAccess::datetime_as_text(v))
        return ValueAccess::wrap(std::make_unique<toml::value<std::string>>(v.text()));
    return ValueAccess::wrap(clone_node(n));
}

Read<TomlValue> RawTable::read(const Value& v) const {
    if (!v.reads_as_table()) return std::unexpected(toml_err_invalid_type(describe_found(v), "a map").at(v));
    const toml::node& n = ValueAccess::node(v);
    if (n.is_table()) return ValueAccess::wrap(clone_node(n));
    // A document date-time arrives as a one-key table, and is kept as that table.
    auto t = std::make_unique<toml::table>();
    t->insert(datetime_table_key, v.text());
    return ValueAccess::wrap(std::move(t));
}

}  // namespace form

}  // namespace vyn::runtime::manifest
