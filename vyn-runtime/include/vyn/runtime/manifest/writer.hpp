#pragma once
// A parsed manifest written back as a TOML value: what the profile overlay lays
// a profile over and reads back. Every record is written in its declared key
// order, leaving out exactly the keys whose value is what the reader gives for
// a missing key (not set, an empty list or map, an empty record, or the named
// defaults `require_approval = "none"`, `over_cap = "reject"` and
// `transport = "auto"`), so reading the value back gives the same manifest.
// Flags, required keys and the other named defaults are always written.
// Nothing writes a manifest as text.

#include <expected>
#include <string>

#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/manifest/toml_value.hpp"

namespace vyn::runtime::manifest {

// The one thing that cannot be written: an unsigned integer above the largest
// TOML integer (2^63 - 1). A manifest read from text never holds one.
struct ManifestWriteError {
    std::string message;  // names the value and its key path
    std::string text() const { return message; }
};

std::expected<TomlValue, ManifestWriteError> manifest_to_toml_value(const Manifest& manifest);

}  // namespace vyn::runtime::manifest
