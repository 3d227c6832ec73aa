#include "vyn/runtime/manifest/enums.hpp"

#include <string>

namespace vyn::runtime::manifest {

namespace {

// The TOML type of an enumeration table's content, as its error names it.
std::string_view type_word(Value::Kind k) {
    switch (k) {
        case Value::Kind::String:
            return "string";
        case Value::Kind::Integer:
            return "integer";
        case Value::Kind::Float:
            return "float";
        case Value::Kind::Boolean:
            return "boolean";
        case Value::Kind::DateTime:
            return "datetime";
        case Value::Kind::Table:
            return "table";
        case Value::Kind::Array:
            return "array";
    }
    return "value";
}

// The one-key table form: its content must be empty. From text, a non-empty
// inline array is told "expected empty table" and an array of `[[...]]` tables
// "expected empty array"; a plain value tree has only arrays, and tells every
// non-empty one "expected empty array".
std::optional<ReadError> check_empty_content(const Value& content) {
    switch (content.kind()) {
        case Value::Kind::Table:
            if (content.size() == 0) return std::nullopt;
            return ReadError{"expected empty table", {}, {}}.at(content);
        case Value::Kind::Array:
            if (content.size() == 0) return std::nullopt;
            if (content.road() == Road::Document && !content.is_header_array())
                return ReadError{"expected empty table", {}, {}}.at(content);
            return ReadError{"expected empty array", {}, {}}.at(content);
        default:
            return ReadError{"expected table, found " + std::string(type_word(content.kind())), {}, {}}.at(
                content);
    }
}

}  // namespace

Read<std::size_t> match_word_position(std::string_view word, std::span<const std::string_view> words) {
    for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i] == word) return i;
    return std::unexpected(toml_err_unknown_variant(word, words));
}

Read<std::size_t> read_word_position(const Value& v, std::span<const std::string_view> words) {
    switch (v.kind()) {
        case Value::Kind::String: {
            auto r = match_word_position(v.text(), words);
            if (!r) return std::unexpected(std::move(r.error()).at(v));
            return r;
        }
        case Value::Kind::Table: {
            const std::size_t n = v.size();
            if (n == 0)
                return std::unexpected(ReadError{"wanted exactly 1 element, found 0 elements", {}, {}}.at(v));
            if (n > 1)
                return std::unexpected(
                    ReadError{"wanted exactly 1 element, more than 1 element", {}, {}}.at(v));
            const auto entries = v.entries();
            auto r = match_word_position(entries[0].key, words);
            if (!r) return std::unexpected(std::move(r.error()).at(v));
            if (auto err = check_empty_content(entries[0].value)) return std::unexpected(std::move(*err));
            return r;
        }
        default:
            if (v.road() == Road::Document)
                return std::unexpected(ReadError{"wanted string or table", {}, {}}.at(v));
            return std::unexpected(toml_err_invalid_type("unit variant", "string only").at(v));
    }
}

}  // namespace vyn::runtime::manifest
