#pragma once
// The agents registry: the ".registry" database beside the endpoint
// directories that maps an endpoint id to the 127.0.0.1 address of its message
// listener and the process that registered it. Listeners register and remove
// themselves; senders, status views and the lifecycle look up and prune. Every
// operation opens, tunes and closes its own connection.

#include "vyn/store/sqlite.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vyn::store {

// base / ".registry"
std::filesystem::path registry_path(const std::filesystem::path& base);

// Opens (creating when missing) and tunes the database, and puts the table in place.
std::expected<Database, SqliteError> registry_open(const std::filesystem::path& base);

// Registers a listener, replacing any row of the same id whole.
std::expected<void, SqliteError> registry_insert(std::string_view id, std::string_view address,
                                                 std::uint32_t pid, const std::filesystem::path& base);
// Removing an id without a row succeeds.
std::expected<void, SqliteError> registry_remove(std::string_view id, const std::filesystem::path& base);
// The same two on a connection of registry_open that the caller keeps.
std::expected<void, SqliteError> registry_insert_on(Database& db, std::string_view id,
                                                    std::string_view address, std::uint32_t pid);
std::expected<void, SqliteError> registry_remove_on(Database& db, std::string_view id);

// The look-ups never fail: any trouble reads as absent.
std::optional<std::string> registry_lookup_address(std::string_view id, const std::filesystem::path& base);
// Prunes dead rows first (a failing prune is ignored), then looks up.
// Every row's address by id, on one connection and one query: a listing
// costs one registry open whatever number of endpoints it shows. A registry
// that cannot be read gives none.
std::unordered_map<std::string, std::string> registry_addresses(const std::filesystem::path& base);

std::optional<std::string> registry_lookup_live_address(std::string_view id,
                                                        const std::filesystem::path& base);
std::optional<std::uint32_t> registry_pid_of(std::string_view id, const std::filesystem::path& base);

// Removes the rows whose endpoint is no longer live. A row is removed only if it
// still holds the pid that was judged dead, so a listener that registered again
// meanwhile keeps its fresh row.
std::expected<void, SqliteError> registry_prune_dead(const std::filesystem::path& base);

// Whole seconds since the Unix epoch as decimal text; "0" before the epoch.
std::string registry_started_now();

}  // namespace vyn::store
