// The serving registry's file, lock, consistency check and name predicates.
#include "vyn/store/serving/registry.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "serving_internal.hpp"
#include "vyn/proto/decimal.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/locked_update.hpp"
#include "vyn/store/serving/serving_codec.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

using serving_detail::path_key;

namespace {

IoError invalid_data(std::string text) {
    return IoError::with_text(serving_errc::invalid_data, std::move(text));
}

// The record a reader's complaint is about, from where it was found: a path of
// the codec ("entries[1].kind") or a JSON pointer ("/entries/1").
std::string_view struct_at(std::string_view where) {
    // Both spellings are needed because the JSON reader and the codec report places differently. A
    // place outside the two collections, such as the schema version, belongs to the registry as a
    // whole.
    if (where.starts_with("entries[") || where.starts_with("/entries/")) return "struct ServedEntry";
    if (where.starts_with("name_owners.") || where.starts_with("/name_owners/")) return "struct NameOwner";
    return "struct ServingRegistry";
}

constexpr std::string_view schema_text = "unsupported serving registry schema";
constexpr std::string_view counter_text = "invalid serving allocation counter";
constexpr std::string_view history_text = "invalid historical served name or source";
constexpr std::string_view missing_counter_text = "served-name history is missing its allocation counter";
constexpr std::string_view adapter_root_text = "inconsistent adapter served root";
constexpr std::string_view entry_text = "inconsistent serving registry entry";

// The history name stem~N.ext is accounted for when the counter of stem.ext has
// gone past N. Leading zeros are accepted here (an old writer may have made them).
bool history_name_counted(const ServingRegistry& registry, std::string_view name) {
    auto [stem, ext] = split_served_name(name);
    auto tilde = stem.find('~');
    if (tilde == std::string_view::npos) return false;
    auto n = proto::decimal_u64(stem.substr(tilde + 1));
    // Suffixes start at 1, so "report~0.pdf" is not accepted as a counted name.
    if (!n || *n == 0) return false;
    std::string base(stem.substr(0, tilde));
    base += ext;
    auto counter = registry.next_suffix.find(base);
    return counter != registry.next_suffix.end() && counter->second > *n;
}

bool is_control(char32_t c) {
    // The ASCII control characters, DEL and the C1 range up to 0x9F.
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

namespace serving_detail {

// The form in which two paths are compared: "/srv//docs/./a/" becomes "/srv/docs/a", and "/"
// becomes the empty key. The text alone decides, so links are not resolved and ".." stays. A
// relative "srv/a" gets the key of "/srv/a", which is why callers check for an absolute path
// separately.
std::string path_key(std::string_view path) {
    std::string key;
    for (auto part : served_path_components(path)) {
        key += '/';
        key += part;
    }
    return key;
}

}  // namespace serving_detail

// Splits at slashes and drops empty and "." parts, so doubled and trailing slashes leave no trace.
// The views point into the given text, which must outlive them.
std::vector<std::string_view> served_path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    // The bound includes the end of the text, where the last part may be empty and is dropped.
    // After the last part the position is one past the size, which ends the loop.
    while (pos <= path.size()) {
        auto slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        auto part = path.substr(pos, slash - pos);
        if (!part.empty() && part != ".") parts.push_back(part);
        pos = slash + 1;
    }
    return parts;
}

bool same_served_path(std::string_view a, std::string_view b) {
    return path_key(a) == path_key(b);
}

// Looser than the name suggests: "/a//b/." passes, because path_key irons out such spellings. A
// ".." is refused, since with links in the path its meaning cannot be told from the text.
bool is_absolute_normalized_path(std::string_view path) {
    if (!path.starts_with('/')) return false;
    for (auto part : served_path_components(path))
        if (part == "..") return false;
    return true;
}

bool is_safe_served_name(std::string_view name) {
    // Comes first because the loop below decodes character by character and relies on well-formed
    // text.
    if (!proto::is_valid_utf8(name)) return false;
    if (proto::trim_unicode_white_space(name).empty()) return false;
    if (name == "." || name == "..") return false;
    for (std::size_t pos = 0; pos < name.size();) {
        auto d = proto::utf8_decode_at(name, pos);
        // Slash and backslash would let a name reach into other directories, so a name stays a
        // single path component. The colon and control characters are refused with them.
        if (is_control(d.ch) || d.ch == U'/' || d.ch == U'\\' || d.ch == U':') return false;
        pos += d.len;
    }
    return true;
}

// Whole names are compared with ASCII letters folded, so "Docs" is reserved and "docs2" is not.
// Only the given name is folded, so a word added to the list must be in lower case.
bool is_reserved_served_prefix(std::string_view name) {
    static constexpr std::string_view reserved[] = {"docs", "f", "a", "m", "bin", "install"};
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (auto word : reserved) {
        if (word.size() != name.size()) continue;
        bool equal = true;
        for (std::size_t i = 0; i < word.size() && equal; ++i)
            equal = lower(name[i]) == word[i];
        if (equal) return true;
    }
    return false;
}

// The extension keeps its dot, so stem and extension joined give the name again. "a.tar.gz" splits
// into "a.tar" and ".gz", while ".profile" is all stem, as a leading dot starts no extension. Both
// views point into the given name.
std::pair<std::string_view, std::string_view> split_served_name(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// Runs after each parse and before each save, so an inconsistent registry is neither accepted from
// the file nor written to it. The first broken rule decides the error.
IoResult<void> serving_registry_validate(const ServingRegistry& registry) {
    auto fail = [](std::string_view text) { return std::unexpected(invalid_data(std::string(text))); };
    if (registry.schema_version != 1) return fail(schema_text);

    // A counter belongs to a base name that was itself handed out, so it needs an owner in the
    // history, and it starts at 1.
    for (const auto& [name, counter] : registry.next_suffix)
        if (!is_safe_served_name(name) || counter == 0 || !registry.name_owners.contains(name))
            return fail(counter_text);

    for (const auto& [name, owner] : registry.name_owners) {
        if (!is_safe_served_name(name) || !is_absolute_normalized_path(owner.path)) return fail(history_text);
        // A name with a counter of its own is a base name. Any other must be a suffixed one that
        // some base's counter has passed.
        if (registry.next_suffix.contains(name)) continue;
        if (!history_name_counted(registry, name)) return fail(missing_counter_text);
    }

    // The ids, names and adapters can be views, since the registry outlives this call. The path
    // keys are built on the fly and must be owned by the set.
    std::unordered_set<std::string_view> ids, names, adapters;
    std::unordered_set<std::string> paths;
    for (const auto& e : registry.entries) {
        if (e.adapter) {
            auto rel = adapter_web_dir_in(Path(), *e.adapter);
            if (!rel) return std::unexpected(invalid_data(rel.error().text()));
            auto parts = served_path_components(e.path);
            bool ends_in_root = parts.size() >= 3 && parts[parts.size() - 3] == "adapters" &&
                                parts[parts.size() - 2] == *e.adapter && parts.back() == "web";
            if (!adapters.insert(*e.adapter).second || !ends_in_root) return fail(adapter_root_text);
        }
        auto owner = registry.name_owners.find(e.served_name);
        // The insert calls double as the uniqueness tests: a repeated id, name or path makes one
        // return false. The order matters at the owner, whose lookup must be known to have
        // succeeded before its path and kind are read. That owner must match the entry, which ties
        // each live name to its source in the history.
        bool consistent = !e.id.empty() && ids.insert(e.id).second && names.insert(e.served_name).second &&
                          paths.insert(path_key(e.path)).second && is_absolute_normalized_path(e.path) &&
                          owner != registry.name_owners.end() &&
                          same_served_path(owner->second.path, e.path) && owner->second.kind == e.kind &&
                          !(e.adapter && e.kind != ServedKind::Dir) && !(e.short_alias && !e.adapter) &&
                          !(e.short_alias && is_reserved_served_prefix(e.served_name));
        if (!consistent) return fail(entry_text);
    }
    return {};
}

IoResult<ServingRegistry> serving_registry_parse(std::string_view text) {
    auto doc = parse_stored_json(text);
    if (!doc) {
        const auto& e = doc.error();
        return std::unexpected(invalid_data(fmt::format("{}: {}", struct_at(e.where), e.text())));
    }
    auto registry = proto::decode_record<ServingRegistry>(*doc);
    if (!registry) {
        const auto& e = registry.error();
        return std::unexpected(invalid_data(fmt::format("{}: {}", struct_at(e.path), e.text())));
    }
    if (auto ok = serving_registry_validate(*registry); !ok) return std::unexpected(ok.error());
    return std::move(*registry);
}

IoResult<std::string> serving_registry_text(const ServingRegistry& registry) {
    // Checked before encoding, so a change that broke a rule in memory fails here and
    // serving_registry_save leaves the old file in place.
    if (auto ok = serving_registry_validate(registry); !ok) return std::unexpected(ok.error());
    try {
        return proto::encode_record(registry).dump(2);
    } catch (const proto::Json::exception& e) {
        // A path that is not UTF-8 has no JSON form.
        return std::unexpected(invalid_data(e.what()));
    }
}

// The lock lies on a path of its own, because a save replaces the registry file and a lock on that
// file would stay with the replaced one. The lock belongs to the caller, who must keep it through
// load and save.
IoResult<sys::FileLock> serving_registry_lock(const Path& path) {
    if (Path dir = path.parent_path(); !dir.empty()) {
        if (auto made = create_private_dirs(dir); !made) return std::unexpected(made.error());
    }
    const Path lock_path = store_lock_path(path);
    auto lock = sys::FileLock::acquire(lock_path);
    if (!lock)
        return std::unexpected(
            IoError{lock.error(), fmt::format("{}: {}", lock_path.string(), IoError::system(lock.error()).text())});
    return std::move(*lock);
}

IoResult<ServingRegistry> serving_registry_load(const Path& path) {
    // Every refusal names the file: the registry is one of many the serve
    // verbs touch, and "File too large" alone leaves the user to guess which.
    auto named = [&](const IoError& error) {
        return std::unexpected(IoError{error.code, fmt::format("{}: {}", path.string(), error.text())});
    };
    // Never through a link: the save replaces the name, and no byte of a file
    // elsewhere may reach the parse error.
    auto text = store::read_own_document(path);
    if (!text) {
        // Only a missing file can still turn out to be an empty registry. Any other read error is
        // passed on, as treating it as empty would let the next save wipe the entries and the name
        // history.
        if (text.error() != std::errc::no_such_file_or_directory) return named(IoError::system(text.error()));
        // Nothing there at all is the empty registry; a link whose target is
        // gone is not, or a save would replace the link.
        auto kind = sys::entry_kind(path, false);
        if (!kind) return named(IoError::system(kind.error()));
        if (*kind == sys::EntryKind::Missing) return ServingRegistry{};
        return named(IoError::system(text.error()));
    }
    auto parsed = serving_registry_parse(*text);
    if (!parsed) return named(parsed.error());
    return parsed;
}

IoResult<void> serving_registry_save(const ServingRegistry& registry, const Path& path) {
    // The whole text is made before the disk is touched, so a registry that cannot be encoded
    // creates no directory and writes nothing.
    auto text = serving_registry_text(registry);
    if (!text) return std::unexpected(text.error());
    if (Path dir = path.parent_path(); !dir.empty()) {
        if (auto made = create_private_dirs(dir); !made) return std::unexpected(made.error());
    }
    return write_atomic_durable(path, *text);
}

// Loads, changes and saves under one lock, so two updates of the same file through this function
// run one after the other and neither loses the other's change. The lock is a named local because
// it must last until the save has returned.
IoResult<void> serving_registry_update(const Path& path,
                                       const std::function<bool(ServingRegistry&)>& change) {
    auto lock = serving_registry_lock(path);
    if (!lock) return std::unexpected(lock.error());
    auto registry = serving_registry_load(path);
    if (!registry) return std::unexpected(registry.error());
    // When the callback returns false nothing is written, and whatever it altered in the loaded
    // copy is dropped.
    if (!change(*registry)) return {};
    return serving_registry_save(*registry, path);
}

}  // namespace vyn::store
