// Changes to a loaded serving registry, one per serve request: registering
// files, directories, attachment snapshots and adapters' web directories,
// scoping, removing and expiring entries. In memory only: the caller holds the
// registry lock from load to save (serving_registry_update). Each operation
// checks everything it can before it changes anything, so a refused request
// leaves the registry as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/serving/registry.hpp"

namespace vyn::store {

std::span<const ServedEntry> served_entries(const ServingRegistry& registry);

// A file or directory, under `name` or else its last path component. The same
// path (by components) gives back its entry unchanged, whatever name is asked.
IoResult<ServedEntry> register_served_source(ServingRegistry& registry, const Path& source,
                                             std::optional<std::string_view> name,
                                             std::optional<std::string> origin, std::uint64_t now_ms);

struct AttachmentSnapshot {
    Path path;  // <base>/serve/snapshots/<uuid>
    std::uint64_t bytes = 0;
};
// Copies a regular file to a new snapshot (0600, flushed to disk; a partial copy
// is removed again). The serve host passes the home.
IoResult<AttachmentSnapshot> snapshot_attachment(const Path& base, const Path& source);

// A snapshot under `name`, always as a new entry (every snapshot is a new file).
IoResult<ServedEntry> register_attachment(ServingRegistry& registry, const Path& snapshot,
                                          std::string_view name, std::uint64_t ttl_ms,
                                          std::optional<std::string> origin,
                                          std::optional<std::string> audience, std::uint64_t now_ms);

// An adapter's own adapters/<adapter>/web directory, under its short alias or
// else its name; one root per adapter.
IoResult<ServedEntry> register_adapter_web_root(ServingRegistry& registry, const Path& web_dir,
                                                std::string_view adapter,
                                                std::optional<std::string_view> short_alias,
                                                std::uint64_t now_ms);

// The entry whose served name is the key, else the one whose id is. Sets ttl and
// audience (none clears them) and the origin when one is given; none when no
// entry has the key.
std::optional<ServedEntry> set_entry_scope(ServingRegistry& registry, std::string_view key,
                                           std::optional<std::uint64_t> ttl_ms,
                                           std::optional<std::string> audience,
                                           std::optional<std::string> origin);
// Takes the entry out; its name and counter stay in the history.
std::optional<ServedEntry> remove_served_entry(ServingRegistry& registry, std::string_view key);

// Expired at now when a ttl is set and now >= registered_at_ms + ttl (saturating).
bool served_entry_expired(const ServedEntry& entry, std::uint64_t now_ms);
// The time at which the entry expires (registered plus time to live, at most
// the largest time); none for an entry that never does.
std::optional<std::uint64_t> served_entry_end_ms(const ServedEntry& entry);
std::vector<ServedEntry> expired_entries(const ServingRegistry& registry, std::uint64_t now_ms);
// Removes the expired entries and returns them; the registry is untouched when none is.
std::vector<ServedEntry> prune_expired_entries(ServingRegistry& registry, std::uint64_t now_ms);

}  // namespace vyn::store
