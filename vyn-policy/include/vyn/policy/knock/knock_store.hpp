// Reading and writing knocks.json in the trust directory. The command line
// and the daemon's brain both change it, and a single-use code must never be
// spent twice by a local and a remote redemption racing, so every change is
// one locked update (load, change, save under "knocks.json.lock"); plain loads
// take no lock and rely on the atomic replace. A file that exists but cannot
// be read or parsed is never replaced. The file holds live codes: it is
// written 0600, and no error text quotes its content.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "vyn/policy/knock/knock_records.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/locked_update.hpp"

namespace vyn::policy::knock {

// Why knocks.json could not be loaded. `detail` is the system's read error or
// the reader's fault and position, never an excerpt of the file.
struct KnockStoreError {
    store::Path path;
    std::string detail;
    // "knock inbox at {path} could not be read ({detail}) — pending knocks cannot
    // be listed or answered until it is repaired"
    std::string text() const;
};

// The document's text: one JSON object and nothing after it but blank space
// (knock_records.hpp has the records). The written form is two-space pretty
// JSON without a final line break, empty lists and default-valued optional
// keys left out, so an empty store is "{}".
std::expected<KnockStore, std::string> knock_store_parse(std::string_view text);
std::expected<std::string, std::string> knock_store_render(const KnockStore& store);
// The parse and render above for the locked update; a missing file is an empty store.
const store::WholeFileFormat<KnockStore>& knock_store_format();

// A missing file is an empty store; any other read failure, or text that is
// no store, is a KnockStoreError and the file is left as it is.
std::expected<KnockStore, KnockStoreError> knock_store_load();
std::expected<KnockStore, KnockStoreError> knock_store_load_at(const store::Path& path);
// For display only: every failure reads as the empty store. Never save what it returns.
KnockStore knock_store_load_or_default();

// Load, change and save under the lock, as one step against every other
// process. `change` returns whether to save. A file that cannot be read or
// parsed fails before the change runs, with its KnockStoreError text; a lock
// or write failure with the one line naming the file.
std::expected<void, std::string> knock_store_update(const std::function<bool(KnockStore&)>& change);
std::expected<void, std::string> knock_store_update_at(const store::Path& path,
                                                       const std::function<bool(KnockStore&)>& change);

// Writes a whole store under the lock (creating the trust directory), refusing
// over a file that exists but cannot be read or parsed. A store loaded earlier
// replaces whatever other processes saved since: callers that change the store
// use the update above.
std::expected<void, std::string> knock_store_save(const KnockStore& store);
std::expected<void, std::string> knock_store_save_at(const KnockStore& store, const store::Path& path);

}  // namespace vyn::policy::knock
