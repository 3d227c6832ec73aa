#pragma once
// An owned TOML value, kept as written: the raw `profiles` and `strings` of a
// manifest, and the plain value tree that a profile overlay reads back. The TOML
// library stays behind it, so records that hold raw TOML can be included anywhere.
// Also the error of both TOML front-ends, as the user reads it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::runtime::manifest {

// A TOML parse or reader error. From a manifest text it carries the position of
// the offending value and renders as
//
//     TOML parse error at line 3, column 8
//       |
//     3 | kind = "Harness"
//       |        ^^^^^^^^^
//     unknown variant `Harness`, expected `harness` or `shell`
//
// From a value tree it has no position and renders as the message followed by
// "in `<key path>`" when the path is not empty.
struct TomlError {
    struct Position {
        std::uint32_t line = 0, column = 0;  // 1-based, columns in characters
        friend bool operator==(const Position&, const Position&) = default;
    };

    std::string message;
    std::vector<std::string> key_path;  // outermost key first
    std::optional<Position> position;
    std::string source_line;  // the line of the position, control characters replaced
    std::uint32_t caret_count = 0;

    std::string text() const;
};

class TomlValue {
  public:
    enum class Kind : std::uint8_t { String, Integer, Float, Boolean, Date, Time, DateTime, Table, Array };

    TomlValue();  // an empty table
    TomlValue(const TomlValue&);
    TomlValue(TomlValue&&) noexcept;
    TomlValue& operator=(const TomlValue&);
    TomlValue& operator=(TomlValue&&) noexcept;
    ~TomlValue();

    Kind kind() const;
    // A copy of the value under `key` of a table; none when absent or not a table.
    std::optional<TomlValue> get(std::string_view key) const;

    friend bool operator==(const TomlValue&, const TomlValue&);

    struct Impl;

  private:
    friend struct ValueAccess;
    explicit TomlValue(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> impl_;
};

// Parses a TOML document into a value tree (a table), under the bounds on
// outside TOML in vyn/proto/limits.hpp.
std::expected<TomlValue, TomlError> parse_toml_value(std::string_view text);

}  // namespace vyn::runtime::manifest
