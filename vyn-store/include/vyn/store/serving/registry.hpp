// The serving registry, serve/registry under the home: what this node publishes
// through the daemon's loopback web server (files, directories, attachment
// snapshots, adapters' web directories), each under a served name, with the
// history of every name ever handed out so that a name never passes to another
// source. Written by the daemon's serve host and its reaper, one locked cycle of
// load, change and save each; read without the lock by the web server.
// The JSON forms are in serving_codec.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::store {

// What an entry's path is. Written "file", "dir", "attachment".
enum class ServedKind { File, Dir, Attachment };

// One published source.
struct ServedEntry {
    std::string id;  // random version-4 UUID, lower-case, hyphenated
    ServedKind kind = ServedKind::File;
    std::string path;  // the source, the snapshot file or the adapter's web directory
    std::string served_name;
    std::uint64_t registered_at_ms = 0;
    std::optional<std::uint64_t> ttl_ms;  // counted from registered_at_ms; none: never expires
    // Stored exactly; the serving side checks it (and the expiry) on every request.
    std::optional<std::string> audience;
    std::optional<std::string> origin;   // input paths: "user-input:<receipt id>"
    std::optional<std::string> adapter;  // the adapter whose web directory this is
    bool short_alias = false;            // served_name is the adapter's short web path
    bool operator==(const ServedEntry&) const = default;
};

// The source a historical served name was handed to.
struct NameOwner {
    std::string path;
    ServedKind kind = ServedKind::File;
    bool operator==(const NameOwner&) const = default;
};

// The whole file. std::map keeps keys in ascending byte order, the file's order.
struct ServingRegistry {
    std::uint32_t schema_version = 1;
    std::vector<ServedEntry> entries;                  // registration order
    std::map<std::string, std::uint64_t> next_suffix;  // base name -> next suffix to try (>= 1)
    std::map<std::string, NameOwner> name_owners;      // every name ever handed out; never pruned
    bool operator==(const ServingRegistry&) const = default;
};

// Not stored in the registry: what a message carries for each file it attaches
// (the entry's served name, its link and the snapshot's size).
struct AttachmentRef {
    std::string name;
    std::string url;
    std::uint64_t bytes = 0;
    bool operator==(const AttachmentRef&) const = default;
};

// The error kinds of the registry's failures (IoError::code).
namespace serving_errc {
inline constexpr std::errc not_found = std::errc::no_such_file_or_directory;
inline constexpr std::errc invalid_input = std::errc::invalid_argument;
inline constexpr std::errc invalid_data = std::errc::illegal_byte_sequence;
inline constexpr std::errc already_exists = std::errc::file_exists;
inline constexpr std::errc permission_denied = std::errc::permission_denied;
inline constexpr std::errc other = std::errc::io_error;
}  // namespace serving_errc

// The lock beside the registry, "<path>.lock", created (with the directory) when
// missing and never removed. Waits without limit; dropping the value releases it.
IoResult<sys::FileLock> serving_registry_lock(const Path& path);
// The checked registry. A missing file is the empty registry; a link whose target
// is missing is a not-found error. Syntax, shape and consistency faults are
// invalid-data errors naming the record ("struct ServedEntry at entries[1]: ...").
IoResult<ServingRegistry> serving_registry_load(const Path& path);
// Checks, then writes pretty JSON durably (0600, its directory 0700). Call it only
// with a registry loaded under the held lock (or use serving_registry_update): a
// file that does not load must never be saved over.
IoResult<void> serving_registry_save(const ServingRegistry& registry, const Path& path);
// Lock, load, change, save, release. `change` answers whether to save. A registry
// that does not load is returned as the error and left byte for byte.
IoResult<void> serving_registry_update(const Path& path, const std::function<bool(ServingRegistry&)>& change);

// The file's text and back, checked both ways.
IoResult<ServingRegistry> serving_registry_parse(std::string_view text);
IoResult<std::string> serving_registry_text(const ServingRegistry& registry);

// The consistency check guarding load and save; the first fault, as invalid data.
IoResult<void> serving_registry_validate(const ServingRegistry& registry);

// Not blank once trimmed, not "." or "..", no control character, "/", "\" or ":".
bool is_safe_served_name(std::string_view name);
// "docs", "f", "a", "m", "bin", "install", whatever the case of ASCII letters.
bool is_reserved_served_prefix(std::string_view name);
// At the last "." unless that is the first character: report.tar.gz -> report.tar, .gz;
// .profile -> .profile, "".
std::pair<std::string_view, std::string_view> split_served_name(std::string_view name);
// A leading "/" and no ".." component.
bool is_absolute_normalized_path(std::string_view path);
// Component comparison: empty and "." components are skipped, so "/a//b/" and
// "/a/./b" are "/a/b".
bool same_served_path(std::string_view a, std::string_view b);
// The components as that comparison sees them.
std::vector<std::string_view> served_path_components(std::string_view path);

}  // namespace vyn::store
