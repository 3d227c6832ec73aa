/*
 * Reads, creates, migrates and saves the access store. A load reads the file and turns to the mint
 * only when it is missing; the mint and the update look again under the file lock before they
 * write. A store read from disk passes through finish_load before callers see it, while a failed
 * read can be handed on as a husk, an empty store that the save functions refuse to write. The
 * load state carries these distinctions from step to step. The set of minted paths is shared by
 * the whole process and keeps it from minting the same path twice.
 */
#include "vyn/policy/access/access_store.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "vyn/policy/access/access_evaluate.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/document.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::policy::access {

namespace {

// Returned in place of a second mint: a store that vanishes while the process runs is reported,
// not replaced by an empty one.
constexpr std::string_view gone_missing = "store was minted by this process and has since gone missing";

// Every path this process has minted a store at. The file lock serialises
// minters of one path (flock contends between descriptors of one process too),
// so this mutex only guards the set itself and is never held while waiting.
class MintedPaths {
  public:
    // The lock covers this one lookup. The check and the later insert in mint_under_lock are
    // separate calls, and the file lock is what keeps another minter of the path from coming
    // between them.
    bool contains(const store::Path& path) {
        std::lock_guard lock(mutex_);
        return paths_.contains(path.string());
    }
    void insert(const store::Path& path) {
        std::lock_guard lock(mutex_);
        paths_.insert(path.string());
    }

  private:
    std::mutex mutex_;
    std::set<std::string> paths_;
};

// The set is built on first use, which the language makes thread-safe, and lives in memory only,
// so a restarted process may mint the path again.
MintedPaths& minted_paths() {
    static MintedPaths paths;
    return paths;
}

AccessStoreError store_error(const store::Path& path, std::string message) {
    return AccessStoreError{path.string(), std::move(message)};
}

// What the file on disk is, as the error a load reports for it.
AccessStoreError unusable_error(const store::WholeFileError& e) {
    return store_error(e.file, e.detail);
}

// The steps every successful read shares: migrate, version 2, warn about retired surfaces.
void finish_load(AccessStore& store) {
    // This changes the store in memory only. Migrated entries reach the file when a caller next
    // saves, so until then each load migrates and warns anew.
    access_migrate_entries(store);
    store.version = 2;
    for (const auto& line : retired_surfaces_in_use(store))
        proto::emit_line(line);
    store.load_state = AccessLoadState::Loaded;
}

// The mint itself, on a file that was missing when its lock was taken: the
// baseline is written and the path remembered before the line is printed.
std::expected<void, AccessStoreError> mint_under_lock(store::LockedStore<AccessStore>& held) {
    const store::Path& path = held.file();
    // Tested before the held store is touched, so a refusal writes nothing.
    if (minted_paths().contains(path)) return std::unexpected(store_error(path, std::string(gone_missing)));
    held.store() = access_store_default();
    held.store().version = 2;
    if (auto saved = held.save(); !saved)
        return std::unexpected(
            store_error(path, "could not mint the baseline store: " + saved.error().text()));
    // Reached only after a successful save: a mint that failed leaves the path out of the set and
    // can be tried again.
    minted_paths().insert(path);
    proto::emit_line(fmt::format(
        "ACCESS_STORE_MINTED {} — no access store was present at first load in this process, so an EMPTY "
        "baseline was written (everything open that the chain leaves open). If this node had access rules, "
        "they are GONE: the store was removed while the daemon was down, and this mint replaced it. Re-apply "
        "them (`vyn endpoint access ...`); a restart cannot tell a wipe from a first boot.",
        path.string()));
    return {};
}

store::IoError io_text(std::string text) {
    return store::IoError::with_text(std::errc::io_error, std::move(text));
}

}  // namespace

// Turns each entry into allow rules on its endpoint and closes that endpoint's general mode. An
// entry for ep1 with nodes n1 and n2, where n1 already has an allow rule, adds a rule for n2 only.
// A second call finds no entries and changes nothing.
void access_migrate_entries(AccessStore& store) {
    if (store.entries.empty()) return;
    // Taking the list out leaves store.entries empty, so the next save omits the key, and the loop
    // runs over a vector that the changes to the store cannot disturb.
    std::vector<AccessEntry> entries = std::exchange(store.entries, {});
    for (const auto& entry : entries) {
        EndpointAcl& acl = access_endpoint_acl_mut(store, entry.endpoint);
        for (const auto& node : entry.nodes) {
            // The endpoint's rules are searched afresh for each node, so a node listed twice in an
            // entry still gets one rule.
            const bool present = std::ranges::any_of(acl.rules, [&](const AccessRule& r) {
                return r.subject == Subject::node(node) && r.decision == RuleDecision::Allow;
            });
            if (present) continue;
            AccessRule rule;  // any origin, manual
            rule.subject = Subject::node(node);
            rule.decision = RuleDecision::Allow;
            acl.rules.push_back(std::move(rule));
        }
        // Done for an empty node list too: the endpoint is then closed without any new allow rule.
        // A general mode set earlier is overwritten.
        set_all_mode(acl.modes, AccessMode::Closed);
    }
}

// The caller saw no file, but that look was made without the lock, so the state is tested again
// once it is held. The result is an error for an unusable file, the store another process wrote in
// the meantime, or a new baseline.
std::expected<AccessStore, AccessStoreError> access_store_mint_missing(const store::Path& path) {
    auto held = store::lock_store(path, access_store_format());
    if (!held)
        return std::unexpected(
            store_error(path, "could not mint the baseline store: " + held.error().text()));
    if (held->unusable()) return std::unexpected(unusable_error(*held->unusable()));
    if (held->store().load_state == AccessLoadState::Loaded) {
        // Another process published one between our look and our lock.
        AccessStore store = std::move(held->store());
        finish_load(store);
        return store;
    }
    if (auto minted = mint_under_lock(*held); !minted) return std::unexpected(minted.error());
    // A new baseline needs no finish_load: it is empty, so there is nothing to migrate or warn
    // about, and its version is already set.
    return std::move(held->store());
}

// Only a missing file leads to a mint. Another read error or a text that does not parse is
// returned as an error, since the file may still hold rules that an empty baseline would replace.
std::expected<AccessStore, AccessStoreError> access_store_load_at(const store::Path& path) {
    auto text = store::read_document(path);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory) return access_store_mint_missing(path);
        return std::unexpected(store_error(path, store::IoError::system(text.error()).text()));
    }
    auto parsed = access_store_parse(*text);
    if (!parsed) return std::unexpected(store_error(path, parsed.error()));
    finish_load(*parsed);
    return std::move(*parsed);
}

std::expected<AccessStore, AccessStoreError> access_store_load() {
    auto path = store::access_path();
    // No path could be worked out, so the bare file name stands in for it in the error.
    if (!path) return std::unexpected(AccessStoreError{"access.json", path.error().text()});
    return access_store_load_at(*path);
}

// Gives the caller a store in every case. After a failure it is empty, and only its Husk state and
// the kept error show that rules may exist on disk, so a caller that cares has to look at the
// state.
AccessStore access_store_load_or_husk_at(const store::Path& path) {
    auto loaded = access_store_load_at(path);
    if (loaded) return std::move(*loaded);
    AccessStore husk = access_store_default();
    husk.load_state = AccessLoadState::Husk;
    husk.husk_error = std::move(loaded.error());
    return husk;
}

AccessStore access_store_load_or_husk() {
    auto path = store::access_path();
    if (!path) {
        AccessStore husk = access_store_default();
        husk.load_state = AccessLoadState::Husk;
        husk.husk_error = AccessStoreError{"access.json", path.error().text()};
        return husk;
    }
    return access_store_load_or_husk_at(*path);
}

// The husk test comes before any lock or write, which is what protects the rules in a file that
// could not be read. The fallback text covers a husk that carries no error.
store::IoResult<void> access_store_save_at(const AccessStore& store, const store::Path& path) {
    if (store.load_state == AccessLoadState::Husk) {
        const AccessStoreError error = store.husk_error.value_or(AccessStoreError{path.string(), "unknown"});
        return std::unexpected(store::IoError::with_text(std::errc::invalid_argument,
                                                         husk_unwritable_message(error.path, error.message)));
    }
    // This writes the store as given. To change what is on disk, access_store_update_at is the one
    // that holds the lock from the read to the write.
    if (auto saved = store::locked_save(path, access_store_format(), store); !saved)
        return std::unexpected(io_text(saved.error().text()));
    return {};
}

store::IoResult<void> access_store_save(const AccessStore& store) {
    auto path = store::access_path();
    if (!path) return std::unexpected(path.error());
    return access_store_save_at(store, *path);
}

// The lock is held from the read through the callback to the save, so two updates of one path
// cannot overwrite each other's changes. A missing file is minted first, and the callback then
// works on the empty baseline.
std::expected<void, std::string> access_store_update_at(const store::Path& path,
                                                        const std::function<bool(AccessStore&)>& change) {
    auto held = store::lock_store(path, access_store_format());
    if (!held) return std::unexpected(held.error().text());
    if (held->unusable()) return std::unexpected(unusable_error(*held->unusable()).text());
    if (held->store().load_state == AccessLoadState::Loaded) {
        // Run before the callback, so it sees rules and never the old entries.
        finish_load(held->store());
    } else if (auto minted = mint_under_lock(*held); !minted) {
        return std::unexpected(minted.error().text());
    }
    // A callback that returns false ends the update without a save: its edits and the migration
    // stay off the disk. A baseline minted just above has already been written and remains.
    if (!change(held->store())) return {};
    if (auto saved = held->save(); !saved) return std::unexpected(saved.error().text());
    return {};
}

std::expected<void, std::string> access_store_update(const std::function<bool(AccessStore&)>& change) {
    auto path = store::access_path();
    if (!path) return std::unexpected(path.error().text());
    return access_store_update_at(*path, change);
}

}  // namespace vyn::policy::access
