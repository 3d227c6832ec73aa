#pragma once
// One TOML value as a manifest reader sees it, and the error a reader gives.
// The two front-ends (a manifest text, a plain value tree) hand values over in
// the same shape and differ only where the readers must notice: the order of a
// table's keys, how a date-time arrives, whether an error can carry a position,
// and what is done with surplus array elements. The TOML library stays behind
// this type: nothing here includes it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::runtime::manifest {

// Which front-end handed a value over.
enum class Road : std::uint8_t {
    Document,   // manifest text: keys in text order, positions known, surplus elements ignored
    ValueTree,  // a plain value tree: keys in byte order, no positions, surplus elements refused
};

// Where a value stands in a manifest text: 1-based lines, columns in characters,
// the end column one past the last character.
struct SourceSpan {
    std::uint32_t line = 0, column = 0, end_line = 0, end_column = 0;
    friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

class Value;

// The first error of a read. The key path grows as the error leaves each table
// (innermost key first); the position is the offending value's, and only the
// document road knows it.
struct ReadError {
    std::string message;
    std::vector<std::string> keys;
    std::optional<SourceSpan> span;

    // Gives the error the position of `v` unless it has one already.
    ReadError&& at(const Value& v) &&;
    friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using Read = std::expected<T, ReadError>;

struct Entry;

// A borrowed TOML value: valid while the document or tree it was taken from lives.
class Value {
  public:
    enum class Kind : std::uint8_t { String, Integer, Float, Boolean, DateTime, Table, Array };

    Kind kind() const;
    Road road() const { return road_; }

    // A string; on the value-tree road a date-time too, as TOML writes it.
    bool reads_as_text() const;
    std::string text() const;

    // A table; on the document road a date-time too, which arrives as a table
    // holding one key of the parser's own (so a record reader skips it).
    bool reads_as_table() const;
    bool is_array() const { return kind() == Kind::Array; }

    std::int64_t integer() const;
    double floating() const;
    bool boolean() const;

    // Entries of a table (in the road's key order) or elements of an array.
    std::size_t size() const;
    Value element(std::size_t i) const;
    std::vector<Entry> entries() const;

    // Document road: a non-empty array written as `[[...]]` tables rather than an
    // inline array.
    bool is_header_array() const;

    // Where the value stands in the text; nothing on the value-tree road and for
    // the root of a document.
    std::optional<SourceSpan> span() const;

  private:
    friend struct ValueAccess;
    const void* node_ = nullptr;
    Road road_ = Road::Document;
    bool datetime_as_text_ = false;  // the inner value of a document date-time's table
    bool positioned_ = false;
};

struct Entry {
    std::string_view key;
    Value value;
};

// The key that stands for a date-time handed to a table reader on the document road.
inline constexpr std::string_view datetime_table_key = "$__toml_private_datetime";

// How an error names the value it found: `string "x"`, integer `5`, floating
// point `1.5`, boolean `true`, map, sequence. A document date-time is a map (it
// arrives as one), a value-tree date-time a string.
std::string describe_found(const Value& v);

// Error builders. Each gives the message alone; `.at(value)` adds the position.
ReadError toml_err_duplicate_field(std::string_view key);
ReadError toml_err_missing_field(std::string_view key);
ReadError toml_err_invalid_length(std::size_t n, std::string_view expected);
ReadError toml_err_invalid_type(std::string_view found, std::string_view expected);
ReadError toml_err_invalid_value(std::string_view found, std::string_view expected);
// "unknown variant `<word>`, expected <list>": one word alone, two joined by
// " or ", more as "one of " and a list; no words: ", there are no variants".
ReadError toml_err_unknown_variant(std::string_view word, std::span<const std::string_view> words);

// The position of `key` in a record's key list, compared byte for byte; none
// for a key the record does not declare (which its reader skips).
std::optional<std::size_t> match_record_key(std::span<const std::string_view> keys, std::string_view key);

}  // namespace vyn::runtime::manifest
