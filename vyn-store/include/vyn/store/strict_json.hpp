// A JSON reader for stored documents that must be refused when a key appears
// twice in one object: nlohmann's own parser silently keeps the last value.
// Used by the stores whose formats make duplicate keys invalid (daemon.json, ...).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vyn::store {

struct StrictJsonError {
    enum class Kind { Syntax, DuplicateKey } kind = Kind::Syntax;
    std::string detail;        // Syntax: the parser's message; DuplicateKey: the key
    std::string where;         // DuplicateKey: JSON pointer of the object holding the key ("" for the root)
    std::string text() const;  // "duplicate key \"id\" in /startup_endpoints/0"
};

// Parses exactly one JSON document (blank space around it allowed, anything
// else after it is an error). Every object is checked for repeated keys.
template <class Json = nlohmann::json>
std::expected<Json, StrictJsonError> parse_strict_json(std::string_view text);

extern template std::expected<nlohmann::json, StrictJsonError> parse_strict_json<nlohmann::json>(
    std::string_view);
extern template std::expected<nlohmann::ordered_json, StrictJsonError>
    parse_strict_json<nlohmann::ordered_json>(std::string_view);

}  // namespace vyn::store
