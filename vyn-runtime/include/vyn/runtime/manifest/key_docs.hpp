#pragma once
// What each key of each manifest record means, in a sentence or two: the
// schema's per-key "description", and through it the manifest reference of
// the docs bundle. Used by the schema builder.

#include <string_view>

namespace vyn::runtime::manifest {

// The description of `key` in the record named `record` (its schema name,
// "Adapter", "SessionRole", ...); empty for a key this table lacks.
std::string_view manifest_key_description(std::string_view record, std::string_view key);

}  // namespace vyn::runtime::manifest
