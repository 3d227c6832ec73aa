#pragma once
// Profiles: sparse TOML overlays that turn an adapter's manifest into a variant
// of itself, shipped in the manifest's `[profiles.<name>]` or written locally
// beside the registry record. Applying one always yields a complete manifest
// that has been read back and validated again; no consumer sees a partly
// merged one. A profile may set any key of any section but never remove one
// or splice into an array, and must keep or raise the two consent floors of
// `[shell]`. Also the dotted key paths of `[strings]`. Nothing here touches
// the disk. Used by the registry when an `<adapter>:<profile>` option loads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/manifest/manifest_error.hpp"
#include "vyn/runtime/manifest/toml_value.hpp"

namespace vyn::runtime::profile {

using manifest::Manifest;
using manifest::ManifestError;
using manifest::TomlValue;

// Writes the base as a TOML value, merges the profile over it, reads the
// result back, validates it and checks the consent floors; the first failing
// step's error is returned ("profile base serialize failed: …" as `Invalid`,
// the reader's error as `Parse`, then validation's and the floors').
std::expected<Manifest, ManifestError> apply_overlay(const Manifest& base, const TomlValue& profile);

// The shipped profile of that name applied, or `NoSuchProfile`.
std::expected<Manifest, ManifestError> resolve_shipped_profile(const Manifest& manifest,
                                                               std::string_view name);

// Two tables merge key by key; anything else is replaced by the overlay's
// value whole: a leaf, an array (never spliced), a table meeting a non-table.
// Keys only in the base stay.
TomlValue merge_overlay(const TomlValue& base, const TomlValue& overlay);

// `[shell].require_approval` and `[shell].over_cap` may not be laxer in the
// result than in the base (require_approval is judged first; capability gates
// are not floors). Nothing to check unless both have `[shell]`.
std::expected<void, ManifestError> check_consent_floors(const Manifest& base, const Manifest& result);

// Ranks from laxest: none 0, remembered 1, always 2; approve 0, reject 1.
constexpr std::uint8_t approval_strictness(manifest::ShellApproval a) {
    return std::uint8_t(a);
}
constexpr std::uint8_t over_cap_strictness(manifest::OverCap o) {
    return o == manifest::OverCap::Approve ? 0 : 1;
}

// Sets the value at a path cut at every "." (no quoting), creating missing
// tables on the way and replacing whatever stood at the end. Refuses an empty
// segment and a path through a non-table; the table is then to be discarded.
std::expected<void, ManifestError> set_dotted_key(TomlValue& table, std::string_view path,
                                                  const TomlValue& value);

// The value at a dotted path; nothing when a key is missing or a non-table
// stands where a segment remains (arrays are never indexed).
std::optional<TomlValue> lookup_dotted_key(const TomlValue& table, std::string_view path);

// A `[strings]` file pointer is a table holding exactly the key "file" with a
// text value; the text, else nothing.
std::optional<std::string> file_pointer_of(const TomlValue& value);

}  // namespace vyn::runtime::profile
