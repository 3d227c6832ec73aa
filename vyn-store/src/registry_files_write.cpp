/*
 * Builds registry file paths from subnet names and writes the directory's files whole, through a
 * temporary file and a rename. Beside the subnet files it keeps small JSON ".meta" files: maps
 * from node id to a number, and a set of ids waiting to be taken. Changes to the refused,
 * departed, offline and repair-evict files run under a lock file of their own, so that reading,
 * changing and writing back form one step; plain reads take no lock. A file that is absent or not
 * of the expected JSON shape reads as empty.
 */
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "vyn/proto/limits.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::store {

namespace {

constexpr unsigned kRegistryFileMode = 0600;
// Five tries have four pauses between them, of 20, 40, 80 and 160 ms, so a rename that keeps
// failing is given up after about 300 ms of waiting.
constexpr int kRegistryRenameAttempts = 5;

// The lock is a separate file because the data file is replaced by rename and removed when taken;
// a lock held on the data file itself would stay with the old file while others opened the new
// one.
std::filesystem::path repair_evict_lock_path(const std::filesystem::path& dir) {
    return dir / "repair-evict.meta.lock";
}

// The whole file, or none when it cannot be read (absent included).
std::optional<std::string> registry_meta_read(const std::filesystem::path& path) {
    auto text = store::read_document(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

// The name must be one path component, since it is joined to the registry directory: separators,
// "." and "..", control bytes and reserved device names are refused. Bytes are compared as
// unsigned, so those of non-ASCII UTF-8 letters pass and are not mistaken for values below 0x20.
bool registry_subnet_name_ok(std::string_view subnet) {
    if (subnet.empty() || subnet == "." || subnet == "..") return false;
    if (is_reserved_device_name(subnet)) return false;
    return std::none_of(subnet.begin(), subnet.end(),
                        [](unsigned char c) { return c == '/' || c == '\\' || c < 0x20 || c == 0x7f; });
}

std::optional<std::filesystem::path> registry_subnet_file(const std::filesystem::path& dir,
                                                          std::string_view subnet) {
    if (!registry_subnet_name_ok(subnet)) return std::nullopt;
    return dir / (std::string(subnet) + ".json");
}

std::string registry_unsafe_subnet_line(std::string_view subnet) {
    // The name is a peer's or an old store's text: shown escaped, never joined.
    std::string shown;
    // Control bytes become visible hex, so a newline in the name shows as \x0a and cannot break
    // the message into two lines.
    for (unsigned char c : subnet) {
        if (c < 0x20 || c == 0x7f)
            shown += fmt::format("\\x{:02x}", c);
        else
            shown += static_cast<char>(c);
    }
    return fmt::format(
        "REGISTRY_SUBNET_UNSAFE:'{}': not a single safe file name; its registry file is "
        "neither written nor read",
        shown);
}

// Replaces the last extension and stays in the same directory, so the rename does not cross file
// systems: "lab.json" goes by way of "lab.json.tmp", "offline.meta" by way of "offline.json.tmp".
std::filesystem::path registry_temp_path(const std::filesystem::path& path) {
    std::filesystem::path temp = path;
    temp.replace_extension("json.tmp");
    return temp;
}

// The bytes go to the temporary file first, so a failed write leaves the target as it was. Only
// the rename is retried; the error returned is that of the last try. The pause is passed in, which
// lets a caller run the retries without real waiting.
IoResult<void> registry_file_write_with(const std::filesystem::path& path, std::string_view bytes,
                                        const std::function<void(std::chrono::milliseconds)>& sleep) {
    const auto temp = registry_temp_path(path);
    if (auto written = sys::write_file(temp, bytes, kRegistryFileMode); !written)
        return std::unexpected(IoError::system(written.error()));
    std::error_code last;
    for (int attempt = 0; attempt < kRegistryRenameAttempts; ++attempt) {
        auto renamed = sys::rename_file(temp, path);
        if (renamed) return {};
        last = renamed.error();
        if (attempt + 1 < kRegistryRenameAttempts) sleep(std::chrono::milliseconds(20LL << attempt));
    }
    return std::unexpected(IoError::system(last));
}

IoResult<void> registry_file_write(const std::filesystem::path& path, std::string_view bytes) {
    return registry_file_write_with(
        path, bytes, [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
}

std::filesystem::path heard_meta_path(const std::filesystem::path& dir) {
    return dir / "heard.meta";
}

std::string heard_meta_text(const std::vector<std::pair<std::string, std::uint64_t>>& heard) {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [node, ms] : heard)
        doc[node] = ms;
    // The replace handler puts the Unicode replacement character where a string is not valid
    // UTF-8; the default handler would throw here.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::map<std::string, std::uint64_t> heard_meta_read(const std::filesystem::path& dir) {
    std::map<std::string, std::uint64_t> out;
    auto text = registry_meta_read(heard_meta_path(dir));
    if (!text) return out;
    // Without exceptions a syntax error yields a discarded value, which is not an object, so
    // broken text ends in the same empty result as a wrong shape. Single entries are judged one by
    // one: a negative, fractional or non-numeric value is passed over and the rest kept.
    auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return out;
    for (const auto& [node, value] : doc.items())
        if (value.is_number_unsigned()) out.insert_or_assign(node, value.get<std::uint64_t>());
    return out;
}

std::filesystem::path refused_meta_path(const std::filesystem::path& dir) {
    return dir / "refused-by.meta";
}

namespace {

bool node_id_text(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

namespace {

// A node-id-to-time file of the registry directory: entries keyed by 64 lower
// case hex digits with unsigned numbers, at most `most`.
std::map<std::string, std::uint64_t> node_marks_parse(std::string_view text, std::size_t most) {
    std::map<std::string, std::uint64_t> out;
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return out;
    for (const auto& [node, value] : doc.items()) {
        // The library's default object iterates in key order, so from an overfull file the lowest
        // ids are kept, not the latest times.
        if (out.size() >= most) break;
        if (node_id_text(node) && value.is_number_unsigned()) out.insert_or_assign(node, value.get<std::uint64_t>());
    }
    return out;
}

// Under "<file>.lock": reads the file, sets (at `ms`) or takes out the node,
// and writes it back when that changed anything, keeping the `most` latest.
IoResult<void> node_marks_note(const std::filesystem::path& dir, const std::filesystem::path& path,
                               std::size_t most, std::string_view node, bool marked, std::uint64_t ms) {
    // Text that is not a node id is ignored and reported as success, before any directory or lock
    // file is made.
    if (!node_id_text(node)) return {};
    if (auto made = sys::create_dirs(dir, 0700); !made) return std::unexpected(IoError::system(made.error()));
    auto lock = sys::FileLock::acquire(dir / (path.filename().string() + ".lock"));
    if (!lock) return std::unexpected(IoError::system(lock.error()));
    std::map<std::string, std::uint64_t> all;
    // A file that cannot be read or parsed counts as empty, so the next write replaces it with
    // just the new mark.
    if (auto text = registry_meta_read(path)) all = node_marks_parse(*text, most);
    if (marked) {
        all.insert_or_assign(std::string(node), ms);
        // The new mark is already in the map when the smallest times are dropped, so it can be the
        // one to go: with room for two, a at 10 and b at 20, noting c at 5 drops c again. On equal
        // times the lowest id goes first.
        while (all.size() > most)
            all.erase(std::ranges::min_element(all, {}, [](const auto& e) { return e.second; }));
    } else if (all.erase(std::string(node)) == 0) {
        // The node had no mark, so the file is left untouched.
        return {};
    }
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [id, at] : all)
        doc[id] = at;
    return registry_file_write(path, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::map<std::string, std::uint64_t> refused_meta_parse(std::string_view text) {
    return node_marks_parse(text, proto::limits::refused_by_nodes);
}

std::map<std::string, std::uint64_t> refused_meta_read(const std::filesystem::path& dir) {
    auto text = registry_meta_read(refused_meta_path(dir));
    if (!text) return {};
    return refused_meta_parse(*text);
}

IoResult<void> refused_meta_note(const std::filesystem::path& dir, std::string_view node, bool refused,
                                 std::uint64_t ms) {
    return node_marks_note(dir, refused_meta_path(dir), proto::limits::refused_by_nodes, node, refused, ms);
}

std::filesystem::path departed_meta_path(const std::filesystem::path& dir) {
    return dir / "departed.meta";
}

std::map<std::string, std::uint64_t> departed_meta_read(const std::filesystem::path& dir) {
    auto text = registry_meta_read(departed_meta_path(dir));
    if (!text) return {};
    return node_marks_parse(*text, proto::limits::departed_nodes);
}

IoResult<void> departed_meta_note(const std::filesystem::path& dir, std::string_view node, bool departed,
                                  std::uint64_t ms) {
    return node_marks_note(dir, departed_meta_path(dir), proto::limits::departed_nodes, node, departed, ms);
}

std::filesystem::path offline_meta_path(const std::filesystem::path& dir) {
    return dir / "offline.meta";
}

std::map<std::string, std::uint64_t> offline_meta_read(const std::filesystem::path& dir) {
    auto text = registry_meta_read(offline_meta_path(dir));
    if (!text) return {};
    return node_marks_parse(*text, proto::limits::offline_nodes);
}

IoResult<void> offline_meta_note(const std::filesystem::path& dir, std::string_view node, bool offline,
                                 std::uint64_t ms) {
    return node_marks_note(dir, offline_meta_path(dir), proto::limits::offline_nodes, node, offline, ms);
}

// Returns before making a lock file when there is nothing readable to clear. Otherwise the file
// stays, holding an empty object, which offline_meta_read turns into an empty map.
IoResult<void> offline_meta_clear(const std::filesystem::path& dir) {
    const auto path = offline_meta_path(dir);
    if (!registry_meta_read(path)) return {};
    auto lock = sys::FileLock::acquire(dir / (path.filename().string() + ".lock"));
    if (!lock) return std::unexpected(IoError::system(lock.error()));
    return registry_file_write(path, "{}");
}

std::filesystem::path repair_evict_meta_path(const std::filesystem::path& dir) {
    return dir / "repair-evict.meta";
}

std::set<std::string> repair_evict_parse(std::string_view text) {
    std::set<std::string> out;
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_array()) return out;
    // One element that is not a string voids the whole list, unlike the node maps, where just the
    // bad entry is dropped.
    for (const auto& id : doc)
        if (!id.is_string()) return {};
    for (const auto& id : doc)
        out.insert(id.get<std::string>());
    return out;
}

std::string repair_evict_text(const std::set<std::string>& ids) {
    nlohmann::json doc = nlohmann::json::array();
    for (const auto& id : ids)
        doc.push_back(id);
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Adds to the set already stored, so ids from several calls gather until repair_evict_take
// collects them; the set folds repeats.
IoResult<void> repair_evict_add(const std::filesystem::path& dir, const std::set<std::string>& ids) {
    if (auto made = sys::create_dirs(dir, 0700); !made) return std::unexpected(IoError::system(made.error()));
    auto lock = sys::FileLock::acquire(repair_evict_lock_path(dir));
    if (!lock) return std::unexpected(IoError::system(lock.error()));
    const auto path = repair_evict_meta_path(dir);
    std::set<std::string> all;
    if (auto text = registry_meta_read(path)) all = repair_evict_parse(*text);
    all.insert(ids.begin(), ids.end());
    return registry_file_write(path, repair_evict_text(all));
}

// Hands over the stored ids and removes the file. None means there was no file, or it could not be
// locked or read; an empty set means a file was there but held no usable ids, and that file is
// removed as well.
std::optional<std::set<std::string>> repair_evict_take(const std::filesystem::path& dir) {
    const auto path = repair_evict_meta_path(dir);
    // Most passes find no file: look before making a lock file in the directory.
    auto kind = sys::entry_kind(path, /*follow=*/true);
    if (!kind || *kind == sys::EntryKind::Missing) return std::nullopt;
    auto lock = sys::FileLock::acquire(repair_evict_lock_path(dir));
    if (!lock) return std::nullopt;
    // Read again under the lock, as another taker may have removed the file since the look above.
    // Reading and removing under one lock means an add lands either in this result or in a new
    // file for the next take, and is not lost between the two.
    auto text = registry_meta_read(path);
    if (!text) return std::nullopt;
    (void)sys::remove_file(path);
    return repair_evict_parse(*text);
}

}  // namespace vyn::store
