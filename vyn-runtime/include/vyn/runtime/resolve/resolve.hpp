#pragma once
// Which adapter a harness session belongs to when it names none: the parent
// process's executable picks the registered harness adapters that host it;
// the active-profile pointer for that binary wins while it still resolves;
// otherwise the most recently registered candidate does. The pointers live in
// `<adapters>/active-profiles.toml` (normalised binary = adapter option),
// changed only under the lock file beside it, and never saved over a file that
// exists but does not read.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/runtime/registry/registry.hpp"

namespace vyn::runtime::resolve {

using registry::Path;
using registry::RegistryError;

// Full lower-casing, then the text before the first ".": "Pilot.EXE" and
// "pilot" are both "pilot"; ".x" is "".
std::string normalize_host_binary(std::string_view name);

// Normalised binary -> adapter option, keys in byte order.
using ActiveProfiles = std::map<std::string, std::string, std::less<>>;

// The file's pointers, or why it holds none (a value other than a string,
// TOML that does not parse).
std::expected<ActiveProfiles, std::string> active_profiles_parse(std::string_view text);
// Keys ascending, values TOML strings, nothing else.
std::string active_profiles_render(const ActiveProfiles& profiles);

// For resolution: a file that is missing, unreadable or damaged reads as empty.
ActiveProfiles active_profiles_load(const Path& adapters);
// Replaces the whole file under its lock; refuses over a file that exists but
// does not read or parse.
std::expected<void, RegistryError> active_profiles_save(const Path& adapters, const ActiveProfiles& profiles);

struct UseError {
    enum class Kind : std::uint8_t { Registry, NoHostBinaries } kind = Kind::Registry;
    RegistryError registry;
    std::string adapter;  // NoHostBinaries
    std::string text() const;
};

// Points every host binary of the option's (profiled) manifest at the option;
// the normalised binaries in manifest order (repeats kept).
std::expected<std::vector<std::string>, UseError> adapter_use(const Path& adapters, std::string_view option);
// Drops the pointers keyed by the target's normalised form and those whose
// option's adapter part is the target exactly; the dropped binaries, in key
// order. A file that cannot be changed, or a failed save, is the error.
std::expected<std::vector<std::string>, RegistryError> adapter_use_clear(const Path& adapters,
                                                                         std::string_view target);
// Drops the pointers whose option names the adapter exactly.
std::expected<std::vector<std::string>, RegistryError> active_profiles_prune_adapter(
    const Path& adapters, std::string_view adapter);

struct HostResolveError {
    enum class Kind : std::uint8_t { ParentUnresolved, NoHost } kind = Kind::NoHost;
    std::uint32_t pid = 0;
    std::string exe;  // as found, not normalised
    std::string text() const;
};

// True when the option loads, names a harness adapter, and its profiled
// manifest lists a host binary normalising to `key`.
bool active_pointer_resolves(const Path& adapters, std::string_view option, std::string_view key);

// The option for a harness executable; a stale pointer gives one
// "ACTIVE_PROFILE_STALE: …" line on `warnings` and the fallback.
std::expected<std::string, HostResolveError> resolve_host_adapter(const Path& adapters, std::string_view exe,
                                                                  proto::Sink& warnings);
std::expected<std::string, HostResolveError> resolve_host_adapter(const Path& adapters, std::string_view exe);
// The same from a process id (the session's parent); pid 0 or a process that
// cannot be read is ParentUnresolved.
std::expected<std::string, HostResolveError> resolve_parent_adapter(const Path& adapters, std::uint32_t pid,
                                                                    proto::Sink& warnings);
std::expected<std::string, HostResolveError> resolve_parent_adapter(const Path& adapters, std::uint32_t pid);

}  // namespace vyn::runtime::resolve
