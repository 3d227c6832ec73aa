#pragma once
// Manifest text into a checked `Manifest`: the reader, then the cross-field
// rules, checked in a fixed order with only the first failure reported; and
// registration's own check of the role templates. Used by registration and
// loading, the broker, the brain, the command line, the api verbs and the
// documentation server (manifest_parse), and by profile resolution after an
// overlay (validate_manifest).

#include <array>
#include <expected>
#include <string_view>

#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/manifest/manifest_error.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::runtime::manifest {

// Reads and validates: a reader failure is `Parse`, a failed rule `Invalid`.
std::expected<Manifest, ManifestError> manifest_parse(std::string_view text);

// The twelve rules in order: the header's name, version, served-name alias and
// documentation directory; kind against [shell]; [service]; [shell]'s tunnel
// and capabilities; [history]; [digest]; the idle translation binary; [env];
// [update]. The first that fails is the `Invalid` error.
std::expected<void, ManifestError> validate_manifest(const Manifest& manifest);

// Roles that are never spawned: their template findings only warn.
inline constexpr auto RETIRED_ROLES = std::to_array<std::string_view>({"psyche_init"});

// The placeholders of the declared roles' `command`, `cwd` and `keys` (in role
// order) and of the `[env]` values must be keys the core can fill and must be
// closed. The retired role psyche_init is never spawned, so its findings are
// MANIFEST_DEAD_KEY warning lines on `warnings` and checking goes on; any other
// finding ends the check as `Invalid`. The one-argument form warns on standard
// error.
std::expected<void, ManifestError> lint_manifest_templates(const Manifest& manifest, proto::Sink& warnings);
std::expected<void, ManifestError> lint_manifest_templates(const Manifest& manifest);

}  // namespace vyn::runtime::manifest
