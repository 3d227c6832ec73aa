#pragma once
// Registration (which is also update in place) and soft removal. The mode
// comes from the manifest's `[update]`: none or file_pull keep a copy in the
// registry, delegated and gh_release point into the source tree. The record is
// written last, so a registration that fails part way leaves the previous
// record (or none) in force. Nothing is ever deleted: a deregistered adapter
// keeps its directory and only its record's `active` changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vyn/runtime/registry/registry.hpp"

namespace vyn::runtime::registry {

// Registers from a directory (its manifest.toml) or a manifest file, against
// the running core version; warnings ("manifest: unknown key …",
// "MANIFEST_DEPRECATION:…", "MANIFEST_DEAD_KEY…") go to `warnings`. The
// record's `source_dir` is the manifest's directory made absolute (links not
// resolved). Pointer mode is registered only from a directory or the
// manifest.toml in one, since later loads read `<source_dir>/manifest.toml`.
RegistryResult<std::pair<AdapterRecord, Manifest>> registry_register(const Path& adapters, const Path& source,
                                                                     std::uint64_t registered_at_ms,
                                                                     std::string_view core_version,
                                                                     proto::Sink& warnings);
// registry_register with this core's version, warning on standard error.
RegistryResult<std::pair<AdapterRecord, Manifest>> registry_add(const Path& adapters, const Path& source,
                                                                std::uint64_t registered_at_ms);

// Sets `active` false and writes the record back; the manifest's `[update]`
// uninstall template when the manifest still loads and sets one.
RegistryResult<std::optional<std::string>> registry_deregister(const Path& adapters, std::string_view name);

// Replaces `<adapters>/<name>/record.toml` atomically; the directory must exist.
RegistryResult<void> registry_write_record(const Path& adapters, const AdapterRecord& record);

}  // namespace vyn::runtime::registry
