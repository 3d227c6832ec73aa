// Registrations, scope, removal and expiry on a loaded serving registry, the
// attachment snapshot, and the time-to-live text.
#include "vyn/store/serving/registration.hpp"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_set>

#include "serving_internal.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace serving_detail {

std::string new_uuid_v4() {
    uuid_t id;
    ::uuid_generate_random(id);
    // The lower-case form has 36 characters, and uuid_unparse_lower adds a terminating zero.
    char text[37];
    ::uuid_unparse_lower(id, text);
    return text;
}

}  // namespace serving_detail

namespace {

IoError invalid_input(std::string_view text) {
    return IoError::with_text(serving_errc::invalid_input, std::string(text));
}

// Built from ENOENT so that callers can test for the kind: register_input_path turns exactly this
// error into an empty result. Another code here would make a vanished path a registration failure
// there.
IoError not_found() {
    return IoError::system(sys::errno_code(ENOENT));
}

// What is at the path, links followed; a missing path is a not-found error.
IoResult<sys::EntryKind> followed_kind(const Path& path) {
    auto kind = sys::entry_kind(path, true);
    if (!kind) return std::unexpected(IoError::system(kind.error()));
    if (*kind == sys::EntryKind::Missing) return std::unexpected(not_found());
    return *kind;
}

// Compares normalized keys and not raw text, so "/srv/./a/" finds the entry of "/srv/a". The
// pointer leads into the entries vector and holds only until that vector grows or shrinks.
ServedEntry* find_by_path(ServingRegistry& registry, std::string_view path) {
    const std::string key = serving_detail::path_key(path);
    for (auto& e : registry.entries)
        if (serving_detail::path_key(e.path) == key) return &e;
    return nullptr;
}

// Served name first, then id: a key that is one entry's name and another's id
// means the named one.
std::vector<ServedEntry>::iterator find_by_key(ServingRegistry& registry, std::string_view key) {
    auto& entries = registry.entries;
    auto it =
        std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.served_name == key; });
    if (it != entries.end()) return it;
    return std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == key; });
}

// Stores the allocation and the entry; nothing here can fail.
ServedEntry& record_entry(ServingRegistry& registry, const std::string& base_name,
                          const ServedNameAllocation& allocation, ServedEntry entry) {
    // The counter is written even when the allocation left it as it was. A base name used for the
    // first time thereby gets its counter of 1, without which serving_registry_validate would
    // refuse the new history name.
    registry.next_suffix[base_name] = allocation.counter;
    // Must come before the push_back, which moves the entry and its path away. Expiry and removal
    // do not touch this record, so the name stays tied to its source after the entry is gone.
    registry.name_owners[allocation.served_name] = NameOwner{entry.path, entry.kind};
    registry.entries.push_back(std::move(entry));
    return registry.entries.back();
}

}  // namespace

std::span<const ServedEntry> served_entries(const ServingRegistry& registry) {
    return registry.entries;
}

// Registering a path twice gives one entry. All checks and the name allocation come before
// record_entry, the one step that changes the registry, so a failed call leaves it as it was. The
// entry has no time to live or audience; set_entry_scope adds them.
IoResult<ServedEntry> register_served_source(ServingRegistry& registry, const Path& source,
                                             std::optional<std::string_view> name,
                                             std::optional<std::string> origin, std::uint64_t now_ms) {
    const std::string path = source.string();
    if (!is_absolute_normalized_path(path))
        return std::unexpected(invalid_input("served source must be an absolute, lexically normalized path"));
    // The stored entry wins over the arguments: a different name, origin or time in this call is
    // ignored, and an expired entry is returned too.
    if (const ServedEntry* existing = find_by_path(registry, path)) return *existing;

    // Stays empty for the path "/" when no name is given, because the root has no components; the
    // test below then refuses it.
    std::optional<std::string> base;
    if (name) {
        base = std::string(*name);
    } else if (auto parts = served_path_components(path); !parts.empty()) {
        base = std::string(parts.back());
    }
    // is_safe_served_name also refuses a name that is not UTF-8.
    if (!base || !is_safe_served_name(*base)) return std::unexpected(invalid_input("invalid served name"));

    auto found = followed_kind(source);
    if (!found) return std::unexpected(found.error());
    ServedKind kind;
    if (*found == sys::EntryKind::File)
        kind = ServedKind::File;
    else if (*found == sys::EntryKind::Directory)
        kind = ServedKind::Dir;
    else
        return std::unexpected(invalid_input("served source must be a regular file or directory"));

    // The allocation only reads the registry. The name and counter it proposes take effect in
    // record_entry, so both calls must work on the same registry with no other registration in
    // between.
    auto allocation = allocate_served_name(registry, *base, path, kind);
    if (!allocation) return std::unexpected(allocation.error());
    ServedEntry entry;
    entry.id = serving_detail::new_uuid_v4();
    entry.kind = kind;
    entry.path = path;
    entry.served_name = allocation->served_name;
    entry.registered_at_ms = now_ms;
    entry.origin = std::move(origin);
    return record_entry(registry, *base, *allocation, std::move(entry));
}

// Copies the source under a random name in the snapshot directory, so later edits to the source do
// not reach the copy. The registry is not involved: the returned path is what register_attachment
// takes as its snapshot.
IoResult<AttachmentSnapshot> snapshot_attachment(const Path& base, const Path& source) {
    auto found = followed_kind(source);
    if (!found) return std::unexpected(found.error());
    if (*found != sys::EntryKind::File)
        return std::unexpected(invalid_input("an attachment must be a regular file"));

    const Path dir = serve_snapshots_dir_in(base);
    if (auto made = create_private_dirs(dir); !made) return std::unexpected(made.error());
    auto from = sys::open_read(source);
    if (!from) return std::unexpected(IoError::system(from.error()));
    AttachmentSnapshot snapshot{dir / serving_detail::new_uuid_v4(), 0};
    // Exclusive creation fails on a name that exists instead of overwriting it, and mode 0600
    // keeps the copy to its owner.
    auto to = sys::create_exclusive(snapshot.path, 0600);
    if (!to) return std::unexpected(IoError::system(to.error()));
    // The registry will name this file once it is saved (durably), so the copy
    // is on disk first; a copy that fails half-way leaves nothing behind.
    auto copied = sys::copy_all(*from, *to);
    // The first failure of the copy, the file sync or the directory sync ends up here, so that all
    // three share one cleanup. Each later step runs only while this is empty.
    std::error_code failed = copied ? std::error_code() : copied.error();
    if (!failed)
        if (auto synced = sys::sync(*to); !synced) failed = synced.error();
    // Syncing the file covers its contents; the new name in the directory needs a sync of its own
    // to survive a crash.
    if (!failed)
        if (auto synced = sys::sync_dir(dir); !synced) failed = synced.error();
    if (failed) {
        // The handle is given up before the file is removed. The result of the removal is dropped
        // so that the caller sees the error that came first.
        to->reset();
        (void)sys::remove_file(snapshot.path);
        return std::unexpected(IoError::system(failed));
    }
    snapshot.bytes = *copied;
    return snapshot;
}

// Unlike register_served_source, this does not look for an entry with the same path but appends
// one on each success. The caller must pass a snapshot path that has no entry yet, since
// serving_registry_validate refuses two entries for one path and the registry could not be saved.
IoResult<ServedEntry> register_attachment(ServingRegistry& registry, const Path& snapshot,
                                          std::string_view name, std::uint64_t ttl_ms,
                                          std::optional<std::string> origin,
                                          std::optional<std::string> audience, std::uint64_t now_ms) {
    const std::string path = snapshot.string();
    if (!is_absolute_normalized_path(path))
        return std::unexpected(
            invalid_input("attachment snapshot must be an absolute, lexically normalized path"));
    if (!is_safe_served_name(name)) return std::unexpected(invalid_input("invalid served name"));
    auto found = followed_kind(snapshot);
    if (!found) return std::unexpected(found.error());
    if (*found != sys::EntryKind::File)
        return std::unexpected(invalid_input("attachment snapshot must be a regular file"));

    const std::string base(name);
    // The kind is part of a source's identity in the name history. A name held by a plain file is
    // therefore not free for an attachment, which gets a suffixed one.
    auto allocation = allocate_served_name(registry, base, path, ServedKind::Attachment);
    if (!allocation) return std::unexpected(allocation.error());
    ServedEntry entry;
    entry.id = serving_detail::new_uuid_v4();
    entry.kind = ServedKind::Attachment;
    entry.path = path;
    entry.served_name = allocation->served_name;
    entry.registered_at_ms = now_ms;
    entry.ttl_ms = ttl_ms;
    entry.audience = std::move(audience);
    entry.origin = std::move(origin);
    return record_entry(registry, base, *allocation, std::move(entry));
}

// Registers an adapter's web directory through register_served_source and then marks the new entry
// as the adapter's. The tests before that call keep the rules serving_registry_validate applies to
// adapter entries: the fixed directory shape, one root per adapter and a directory as the kind.
IoResult<ServedEntry> register_adapter_web_root(ServingRegistry& registry, const Path& web_dir,
                                                std::string_view adapter,
                                                std::optional<std::string_view> short_alias,
                                                std::uint64_t now_ms) {
    // Called for its check of the adapter name alone; the relative path it returns is not used.
    if (auto rel = adapter_web_dir_in(Path(), adapter); !rel) return std::unexpected(rel.error());
    const std::string path = web_dir.string();
    auto parts = served_path_components(path);
    // For adapter "chat", "/data/adapters/chat/web" passes, while "/data/adapters/other/web" and
    // "/data/chat/web" do not. The size test comes before the indexing, which would otherwise run
    // below the start of a short list.
    bool own_root = is_absolute_normalized_path(path) && parts.size() >= 3 &&
                    parts[parts.size() - 3] == "adapters" && parts[parts.size() - 2] == adapter &&
                    parts.back() == "web";
    if (!own_root)
        return std::unexpected(
            invalid_input("adapter web root must be its core-owned adapters/<adapter>/web directory"));
    if (short_alias)
        if (auto ok = check_web_short_path(*short_alias); !ok) return std::unexpected(ok.error());

    if (const ServedEntry* existing = find_by_path(registry, path)) {
        // An entry without an adapter differs too, so a directory first registered as a plain
        // source is refused here.
        if (existing->adapter != adapter)
            return std::unexpected(
                IoError::with_text(serving_errc::already_exists,
                                   "adapter web directory is already registered by another owner"));
        // A repeated registration returns the entry as stored; a new short alias in this call is
        // not applied.
        return *existing;
    }
    for (const auto& e : registry.entries)
        if (e.adapter == adapter)
            return std::unexpected(
                IoError::with_text(serving_errc::already_exists, "adapter already has a served root"));

    // register_served_source would also accept a regular file and would have appended it by the
    // time the kind could be checked, so the directory test comes first.
    auto found = followed_kind(web_dir);
    if (!found) return std::unexpected(found.error());
    if (*found != sys::EntryKind::Directory)
        return std::unexpected(invalid_input("adapter web root must be a directory"));

    auto registered =
        register_served_source(registry, web_dir, short_alias ? *short_alias : adapter, std::nullopt, now_ms);
    if (!registered) return std::unexpected(registered.error());
    // No entry had this path, so the registration appended a new one.
    ServedEntry& stored = registry.entries.back();
    stored.adapter = std::string(adapter);
    // Only the fact is stored, as the alias text is the served name itself. If another source
    // already owns "ui" in the history, the entry is served as "ui~1" or a later suffix, still
    // marked as an alias.
    stored.short_alias = short_alias.has_value();
    return stored;
}

// The time to live and the audience are replaced outright, so an empty argument clears them. An
// empty origin means keep the old one, which leaves no way to clear an origin here. The start time
// stays, so a new time to live counts from the original registration.
std::optional<ServedEntry> set_entry_scope(ServingRegistry& registry, std::string_view key,
                                           std::optional<std::uint64_t> ttl_ms,
                                           std::optional<std::string> audience,
                                           std::optional<std::string> origin) {
    auto it = find_by_key(registry, key);
    if (it == registry.entries.end()) return std::nullopt;
    it->ttl_ms = ttl_ms;
    it->audience = std::move(audience);
    if (origin) it->origin = std::move(origin);
    return *it;
}

// Takes the entry out but leaves its name in the history: a different source asking for that name
// gets a suffix, while the same source gets it back.
std::optional<ServedEntry> remove_served_entry(ServingRegistry& registry, std::string_view key) {
    auto it = find_by_key(registry, key);
    if (it == registry.entries.end()) return std::nullopt;
    ServedEntry removed = std::move(*it);
    registry.entries.erase(it);
    return removed;
}

// Empty means that the entry does not expire. Otherwise it is start plus time to live, held at the
// largest value on overflow: registered at 1000 with 500 to live, the entry ends at 1500.
std::optional<std::uint64_t> served_entry_end_ms(const ServedEntry& entry) {
    if (!entry.ttl_ms) return std::nullopt;
    std::uint64_t end = 0;
    if (__builtin_add_overflow(entry.registered_at_ms, *entry.ttl_ms, &end))
        end = std::numeric_limits<std::uint64_t>::max();
    return end;
}

bool served_entry_expired(const ServedEntry& entry, std::uint64_t now_ms) {
    const auto end = served_entry_end_ms(entry);
    // The end itself is already expired: an entry that ends at 1500 is live at 1499 and expired at
    // 1500.
    return end && now_ms >= *end;
}

std::vector<ServedEntry> expired_entries(const ServingRegistry& registry, std::uint64_t now_ms) {
    std::vector<ServedEntry> out;
    for (const auto& e : registry.entries)
        if (served_entry_expired(e, now_ms)) out.push_back(e);
    return out;
}

// Removes the expired entries and hands them back in registry order, so the caller can still act
// on them.
std::vector<ServedEntry> prune_expired_entries(ServingRegistry& registry, std::uint64_t now_ms) {
    auto expired = expired_entries(registry, now_ms);
    if (expired.empty()) return expired;
    // The views point into the copies in expired, which stay put until the return. Views into the
    // registry's own entries would change under the erase, which moves entries while it runs.
    std::unordered_set<std::string_view> ids;
    for (const auto& e : expired)
        ids.insert(e.id);
    std::erase_if(registry.entries, [&](const ServedEntry& e) { return ids.contains(e.id); });
    return expired;
}

}  // namespace vyn::store
