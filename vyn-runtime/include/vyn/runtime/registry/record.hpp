#pragma once
// The adapter registry's tree under the adapters directory and its record.
// Every registered adapter owns `<adapters>/<name>/`: `record.toml` (one
// `AdapterRecord`), in copy mode its own `manifest.toml` and `strings/`, its
// `web/` directory and local `profiles/`. Entries holding no `record.toml`
// (`active-profiles.toml`, `_github/`) are not adapters. The path functions
// are path arithmetic only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vyn/runtime/manifest/enums.hpp"

namespace vyn::runtime::registry {

using Path = std::filesystem::path;

// Where the adapter's manifest and string files live: the registry's own copy,
// or the source tree it was registered from.
enum class RecordMode : std::uint8_t { Copy, Pointer };

struct AdapterRecord {
    std::string name;
    manifest::AdapterKind kind = manifest::AdapterKind::Harness;
    RecordMode mode = RecordMode::Copy;
    std::string source_dir;  // absolute when written by this version; older records may be relative
    std::uint64_t registered_at_ms = 0;
    bool active = true;

    friend bool operator==(const AdapterRecord&, const AdapterRecord&) = default;
};

std::string_view record_mode_word(RecordMode mode);

// `record.toml`: the six keys, always, in the order name, kind, mode,
// source_dir, registered_at_ms, active.
std::string record_to_toml_text(const AdapterRecord& record);
// All six keys required with their types (`kind` exactly "harness" or
// "shell", `mode` exactly "copy" or "pointer", `registered_at_ms` not
// negative); other keys are ignored. The error is the reason, for tests and
// logs; the registry shows only "corrupt adapter record: <name>".
std::expected<AdapterRecord, std::string> record_from_toml_text(std::string_view text);

Path adapter_dir(const Path& adapters, std::string_view name);
Path adapter_record_path(const Path& adapters, std::string_view name);
Path adapter_manifest_path(const Path& adapters, std::string_view name);
Path adapter_profiles_dir(const Path& adapters, std::string_view name);
Path local_profile_path(const Path& adapters, std::string_view name, std::string_view profile);
// `source_dir` for a pointer record, `<adapters>/<name>` for a copy record.
Path adapter_content_dir(const Path& adapters, const AdapterRecord& record);
Path adapter_strings_dir(const Path& adapters, const AdapterRecord& record);
// `<path>/manifest.toml` when the path is an existing directory, else the path.
Path source_manifest_path(const Path& path);
// `<adapters>/active-profiles.toml`.
Path active_profiles_path(const Path& adapters);

}  // namespace vyn::runtime::registry
