#pragma once
// The adapter's `[strings]`: values addressed by dotted key paths, some of
// which point to a file whose whole content is the value. A pointer names a
// file inside its directory (the adapter's strings/ directory, or the local
// profiles directory for a local profile's pointer): never absolute in either
// path syntax, never through "..", and never, once links are resolved,
// outside that directory. Text values come back with {adapter_dir},
// {adapter_name} and {node} filled and every other placeholder kept.

#include <optional>
#include <string>
#include <string_view>

#include "vyn/runtime/registry/registry.hpp"

namespace vyn::runtime::registry {

// The file a pointer names inside `dir`, or the refusal text. Lexical rules
// for both path syntaxes on every platform ("/x", "\\server\share", "C:\x",
// "C:x", a ".." component with "/" or "\" as separator), then, when the file
// exists, its canonical path must lie inside the canonical directory.
std::expected<Path, std::string> resolve_strings_pointer(const Path& dir, std::string_view pointer);

// Every file pointer of the table (depth first, keys in byte order) must be
// accepted and name an existing file; the first failure is
// InvalidStringsPointer.
RegistryResult<void> check_strings_pointers(const TomlValue& table, const Path& dir);

// The file's whole text; a refused pointer or an unreadable file gives one
// "STRINGS_FILE_SKIP: …" line on `warnings` and nothing.
std::optional<TomlValue> read_strings_file(const Path& dir, std::string_view pointer, proto::Sink& warnings);

// Texts expanded with the record's source directory, name and the node name;
// arrays and tables expanded element by element; other values unchanged.
TomlValue expand_string_value(const TomlValue& value, const AdapterRecord& record,
                              const std::optional<std::string>& node);

RegistryResult<std::optional<TomlValue>> registry_get_string(const Path& adapters, std::string_view option,
                                                             std::string_view key_path,
                                                             proto::Sink& warnings);
RegistryResult<std::optional<TomlValue>> registry_get_string(const Path& adapters, std::string_view option,
                                                             std::string_view key_path);
// Sets a plain text value in an existing local profile's `[strings]`.
RegistryResult<void> registry_set_string(const Path& adapters, std::string_view adapter,
                                         std::string_view profile, std::string_view key_path,
                                         std::string_view text);

// A TOML value as text (for tests and the command line's show verbs).
std::optional<std::string> string_value_text(const TomlValue& value);
// Any value as compact JSON (dates and times as their TOML text in a JSON
// string); none when it cannot be encoded (a float that is not finite).
std::optional<std::string> string_value_json(const TomlValue& value);

}  // namespace vyn::runtime::registry
