// A JSON reader for stored documents that must be refused when a key appears
// twice in one object: nlohmann's own parser silently keeps the last value.
// Used by the stores whose formats make duplicate keys invalid (daemon.json, ...).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyn/proto/json_read.hpp"
#include "vyn/proto/record_codec.hpp"

namespace vyn::store {

// Kind Syntax, DuplicateKey or TooDeep; text(): "duplicate key \"id\" in /startup_endpoints/0".
using StrictJsonError = proto::JsonReadError;

// Parses exactly one JSON document (blank space around it allowed, anything
// else after it is an error). It is the bounded reader of vyn-proto: arrays and
// objects nested deeper than proto::limits::json_depth refuse the document.
// Every object is checked for
// repeated keys, except the objects at the JSON pointers in `last_wins_in` (a
// map whose format reads a repeated key as its later value), where the later
// value replaces the earlier.
template <class Json = nlohmann::json>
std::expected<Json, StrictJsonError> parse_strict_json(std::string_view text,
                                                       std::span<const std::string_view> last_wins_in = {});

extern template std::expected<nlohmann::json, StrictJsonError> parse_strict_json<nlohmann::json>(
    std::string_view, std::span<const std::string_view>);
extern template std::expected<nlohmann::ordered_json, StrictJsonError>
    parse_strict_json<nlohmann::ordered_json>(std::string_view, std::span<const std::string_view>);

using Json = proto::Json;

// A stored record's text as one document: an error when it does not parse, is not
// valid UTF-8, starts with a byte-order mark or repeats a key in any object
// (but those at `last_wins_in`, as parse_strict_json).
std::expected<Json, StrictJsonError> parse_stored_json(std::string_view text,
                                                       std::span<const std::string_view> last_wins_in = {});
// The keys that the records of one kind list, and where in a document such
// records stand: `at` is a JSON pointer ("" for the document itself) whose "#"
// steps match any array index and "*" steps any one step (an index or a map key).
struct ListedKeys {
    std::string at;
    std::vector<std::string_view> keys;
};

// parse_stored_json for a format whose records skip the keys they do not list:
// a listed key given twice in one record is refused, and any other repeat (an
// unlisted key, a map key) keeps its later value.
std::expected<Json, StrictJsonError> parse_stored_json_listed(std::string_view text,
                                                              std::span<const ListedKeys> records);

// parse_stored_json without the reason.
std::optional<Json> parse_json_strict(std::string_view text,
                                      std::span<const std::string_view> last_wins_in = {});

// One line of the peer wire as one document, for the record codec: keys kept in
// a map (a wide object costs a tree insert per key, not a scan), refused when a
// key repeats in any object, nesting passes proto::limits::json_depth, a string
// is not valid UTF-8 or the line starts with a byte-order mark. Integers are
// digits only: "-0" reads as a float, so no integer field takes it, as "1e2",
// "1.0" and values past 2^64-1 already do. Blank space and a carriage return
// around the value are allowed. Errors never quote the line.
std::expected<nlohmann::json, StrictJsonError> parse_peer_line(std::string_view line);
// parse_peer_line keeping the keys in their order: a value that is looked at
// as it came and then read as a record (a stream's first line), parsed once.
std::expected<Json, StrictJsonError> parse_peer_line_ordered(std::string_view line);

// A document read with its repeated keys listed instead of refused: each
// repeat keeps its later value and is listed with the place of its object.
// For formats whose records refuse a repeat of a key they read but skip other
// keys however often they come; proto::refused_repeat (record_repeats.hpp)
// judges the list against a record type. `repeats` names places in `value`:
// keep them together.
template <class Json>
struct DocumentWithRepeats {
    Json value;
    proto::RepeatedKeys repeats;
};

// parse_peer_line, listing repeats rather than refusing them. The other rules
// (nesting, UTF-8, byte-order mark, digits-only integers) are the same.
std::expected<DocumentWithRepeats<nlohmann::json>, StrictJsonError> parse_peer_line_with_repeats(
    std::string_view line);

// parse_stored_json, listing repeats rather than refusing them.
std::expected<DocumentWithRepeats<Json>, StrictJsonError> parse_stored_json_with_repeats(
    std::string_view text);

// The keys of a record's field table, in table order.
template <class R>
std::vector<std::string_view> record_field_names() {
    std::vector<std::string_view> names;
    std::apply([&](const auto&... f) { (names.push_back(f.name), ...); }, proto::Codec<R>::fields);
    return names;
}

// An array of values in field order as the object it stands for: the first
// `min_values` must be there, later ones missing read as missing keys, and more
// values than fields refuse it. Anything that is not an array is returned as is.
std::optional<Json> array_as_record(const Json& value, const std::vector<std::string_view>& names,
                                    std::size_t min_values);

}  // namespace vyn::store
