// Reading, minting and writing "access.json". The command line, the daemon and
// the brain all change it, so every change is one locked update (load, change,
// save under "access.json.lock"); loads take no lock and rely on the atomic
// replace. A missing file is minted once per path per process: a file that this
// process minted and that then vanished was wiped, and minting again would
// silently open everything. A file that cannot be read becomes a husk that
// evaluates as an empty policy but never overwrites the file.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "vyn/policy/access/access_records.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"
#include "vyn/store/locked_update.hpp"

namespace vyn::policy::access {

// The stored form: pretty JSON (two spaces) with keys in field order, empty
// parts omitted, no line break at the end, version 2 always written. A parsed
// store is Loaded and not yet migrated; a missing one is Fresh.
const store::WholeFileFormat<AccessStore>& access_store_format();
std::expected<AccessStore, std::string> access_store_parse(std::string_view text);
std::expected<std::string, std::string> access_store_render(const AccessStore& store);

// Turns the older allow-list entries into allow rules plus a closed blanket
// mode on each endpoint named, and empties the list.
void access_migrate_entries(AccessStore& store);

// Reads, migrates and sets version 2, printing one ACCESS_SURFACE_RETIRED line
// per retired surface the store names; mints the file when it is missing.
std::expected<AccessStore, AccessStoreError> access_store_load();
std::expected<AccessStore, AccessStoreError> access_store_load_at(const store::Path& path);
// Writes the empty baseline where no file exists (ACCESS_STORE_MINTED on
// standard error) and returns it Fresh; loads the file another process wrote
// meanwhile; fails for a path this process minted before.
std::expected<AccessStore, AccessStoreError> access_store_mint_missing(const store::Path& path);
// The loaded store, or a Husk carrying why it could not be loaded.
AccessStore access_store_load_or_husk();
AccessStore access_store_load_or_husk_at(const store::Path& path);

// Writes a whole store under the file's lock. A Husk is refused with the
// ACCESS_HUSK_UNWRITABLE text, and so is a file that is there but unreadable;
// nothing is written then. A store loaded earlier replaces whatever other
// processes saved since: callers that change the policy use the update below.
store::IoResult<void> access_store_save(const AccessStore& store);
store::IoResult<void> access_store_save_at(const AccessStore& store, const store::Path& path);

// Load, change and save under the lock, as one step against every other
// process. `change` returns whether to save. Minting happens here too when the
// file is missing. Fails with one line when the file cannot be read (before the
// change runs), cannot be locked or cannot be written.
std::expected<void, std::string> access_store_update(const std::function<bool(AccessStore&)>& change);
std::expected<void, std::string> access_store_update_at(const store::Path& path,
                                                        const std::function<bool(AccessStore&)>& change);

}  // namespace vyn::policy::access
