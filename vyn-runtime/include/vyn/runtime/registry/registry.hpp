#pragma once
// The read side of the adapter registry and the local profiles. Every call
// takes the adapters directory and reads the disk afresh (no cache, no
// process-wide state), so the command line, the daemon and the brain may use
// the registry at once; files are replaced atomically. Everything that names
// an adapter does so by an option "<adapter>[:<profile>]".

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/registry/record.hpp"
#include "vyn/runtime/registry/registry_error.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::runtime::registry {

using manifest::Manifest;
using manifest::TomlValue;

template <class T>
using RegistryResult = std::expected<T, RegistryError>;

// Standard error, for the warning lines of the calls that write them.
proto::Sink& stderr_warnings();

// Cut at the first ":": the adapter name, and the rest as the profile (which
// may be empty or hold further ":"). Nothing is trimmed.
struct AdapterOption {
    std::string adapter;
    std::optional<std::string> profile;
};
AdapterOption split_adapter_option(std::string_view option);
bool option_names_adapter(std::string_view option, std::string_view adapter);

// Refuses "", ".", "..", and names holding ":", "/", a backslash or white space.
RegistryResult<void> check_profile_name(std::string_view profile);

// NotRegistered for a name that is not one safe path segment or has no
// record.toml; CorruptRecord (the name) for one that does not read.
RegistryResult<AdapterRecord> registry_read_record(const Path& adapters, std::string_view name);
// Copy mode: <adapters>/<name>/manifest.toml; pointer mode: the source's
// manifest, PointerNotPresent when it is not there. Applies no profile.
RegistryResult<Manifest> registry_load_manifest(const Path& adapters, const AdapterRecord& record);
// A copy record's manifest is the registry's own, taken at `adapter add`: the
// source folder's manifest.toml when it has since been edited (its bytes
// differ from the copy), none when it is the same, unreadable or gone, or
// for a pointer record (which reads the source itself).
std::optional<Path> registry_source_manifest_changed(const Path& adapters, const AdapterRecord& record);
// An inactive record is NotRegistered.
RegistryResult<std::pair<AdapterRecord, Manifest>> registry_load_option(const Path& adapters,
                                                                        std::string_view option);
// A shipped profile of the name wins over a local file of the same name.
RegistryResult<Manifest> registry_apply_profile(const Manifest& manifest, const Path& adapters,
                                                std::string_view adapter,
                                                const std::optional<std::string>& profile);
RegistryResult<Manifest> apply_option_profile(const Manifest& manifest, const Path& adapters,
                                              std::string_view option);
using RegistryEntries = std::vector<std::pair<AdapterRecord, Manifest>>;
// Takes the option's adapter from the list (which is trusted) and applies its profile.
RegistryResult<Manifest> load_manifest_file_option(const RegistryEntries& entries, const Path& adapters,
                                                   std::string_view option);

// Every readable record, active or not, by name in byte order, and one
// "ADAPTER_SKIP:<name> — <error> (<record file>)" line for each entry whose
// record exists but cannot be read: such an adapter is reported, never
// silently dropped. An entry with no record is no adapter. Never fails.
struct RecordScan {
    std::vector<AdapterRecord> records;
    std::vector<std::string> skipped;
};
RecordScan registry_scan_records(const Path& adapters);
// The scan's records, its skipped lines written to `warnings`.
std::vector<AdapterRecord> registry_read_dir(const Path& adapters, proto::Sink& warnings);
std::vector<AdapterRecord> registry_read_dir(const Path& adapters);
// The active adapters whose manifests load, by name; one
// "ADAPTER_SKIP:<name> — <error>" line on `warnings` for each active one that
// does not. Never fails.
RegistryEntries registry_list(const Path& adapters, proto::Sink& warnings);
RegistryEntries registry_list(const Path& adapters);

// Local profiles: `<adapters>/<adapter>/profiles/<profile>.toml`.
std::vector<std::string> registry_list_local_profiles(const Path& adapters, std::string_view adapter);
RegistryResult<TomlValue> read_local_profile(const Path& adapters, std::string_view adapter,
                                             std::string_view profile);
// Checks the name, refuses a shipped name, trial-applies the overlay, then
// stores the text unchanged (atomically, 0600).
RegistryResult<void> registry_write_local_profile(const Path& adapters, std::string_view adapter,
                                                  std::string_view profile, std::string_view toml_text);
RegistryResult<void> registry_delete_local_profile(const Path& adapters, std::string_view adapter,
                                                   std::string_view profile);

// Reads a bounded outside TOML file as text.
store::IoResult<std::string> read_toml_file(const Path& path);

}  // namespace vyn::runtime::registry
