#pragma once
// The manifest's JSON Schema (draft 2020-12), generated from the record
// declarations the readers use, and the walk that names a manifest's
// undeclared keys. The readers skip a key no record declares, so a manifest
// written for a newer core still reads; registration warns about each such
// key all the same. The schema lives in memory only: one record or
// enumeration per "$defs" entry, optional sections as "anyOf" of a reference
// and null, maps as "additionalProperties", lists as "items", and a "default"
// on a property exactly where writing would state the default (a flag, a
// named default such as `kind = "harness"`), never where it leaves the key out.
// Used by registration.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/manifest/toml_value.hpp"

namespace vyn::runtime::manifest {

using SchemaJson = nlohmann::ordered_json;

// The root schema: the schema of `Manifest`, titled "Manifest", with every
// record and enumeration it refers to under "$defs".
SchemaJson manifest_schema();

// The JSON form of a manifest, written by the rules of the TOML form (the
// schema states its defaults in this form). Raw `profiles` and `strings`
// come out as their JSON equivalents, date-times as their text.
SchemaJson manifest_to_json_value(const Manifest& manifest);

// The undeclared keys of a manifest text as location labels, in walk order
// (ascending keys, depth first). A text that does not parse gives none; its
// error is manifest_parse's to report.
std::vector<std::string> manifest_undeclared_keys(std::string_view text);

// The effective schemas of a node: references followed, "anyOf", "oneOf"
// and "allOf" flattened. A reference that leads nowhere gives nothing.
std::vector<const SchemaJson*> schema_resolve(const SchemaJson& node, const SchemaJson& root);

// The keys an object under a schema node may hold.
struct SchemaShape {
    enum class Kind { Declared, OneSchema, AnyKey, None } kind = Kind::None;
    std::map<std::string, const SchemaJson*, std::less<>> declared;  // Declared
    const SchemaJson* all = nullptr;                                 // OneSchema
};
SchemaShape schema_object_shape(const SchemaJson& node, const SchemaJson& root);

// Appends to `out` the labels of the undeclared keys under `value`; `path` is
// the keys leading to it (unchanged on return).
void schema_walk(const TomlValue& value, const SchemaJson& node, const SchemaJson& root,
                 std::vector<std::string>& path, std::vector<std::string>& out);

// `key`, `[key]`, `[p1.p2].key` or `[p1.p2.key]`: a key for people, in TOML
// syntax. Control characters of keys are escaped, since labels reach a terminal.
std::string undeclared_key_label(std::span<const std::string> path, std::string_view key,
                                 bool value_is_table);

}  // namespace vyn::runtime::manifest
