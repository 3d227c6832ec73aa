#include "vyn/store/attachment_store.hpp"

#include <fmt/format.h>

#include <optional>

#include "vyn/store/atomic_write.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::store {

namespace {

Path lock_path_for(const Path& file) {
    Path lock = file;
    lock += ".lock";
    return lock;
}

std::expected<sys::FileLock, std::string> take_lock(const Path& file) {
    if (auto made = create_private_dirs(file.parent_path()); !made)
        return std::unexpected(fmt::format("{}: {}", file.parent_path().string(), made.error().text()));
    auto lock = sys::FileLock::acquire(lock_path_for(file));
    if (!lock)
        return std::unexpected(fmt::format("{}: {}", lock_path_for(file).string(), lock.error().message()));
    return std::move(*lock);
}

// The empty store for a missing file; none for a file that is there but is no store.
std::optional<AttachmentStore> load_checked(const Path& file) {
    auto text = sys::read_file(file);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory) return AttachmentStore{};
        return std::nullopt;
    }
    auto doc = parse_json_strict(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    AttachmentStore store;
    auto it = doc->find("detached");
    if (it == doc->end()) return store;
    if (!it->is_array()) return std::nullopt;
    for (const auto& name : *it) {
        if (!name.is_string()) return std::nullopt;
        store.detached.insert(name.get<std::string>());
    }
    return store;
}

std::expected<void, std::string> save_locked(const AttachmentStore& store, const Path& file) {
    Json doc = Json::object();
    doc["detached"] = Json::array();
    for (const auto& name : store.detached)
        doc["detached"].push_back(name);
    std::string text;
    try {
        text = doc.dump(2);
    } catch (const Json::exception& e) {
        return std::unexpected(fmt::format("{}: {}", file.string(), e.what()));
    }
    if (auto written = write_atomic(file, text); !written)
        return std::unexpected(fmt::format("{}: {}", file.string(), written.error().text()));
    return {};
}

}  // namespace

Path attachment_store_path_in(const Path& home) {
    return identity_dir_in(home) / "attachment.json";
}

AttachmentStore attachment_store_from_list(const std::vector<std::string>& names) {
    return AttachmentStore{std::set<std::string>(names.begin(), names.end())};
}

AttachmentStore attachment_store_load_at(const Path& file) {
    return load_checked(file).value_or(AttachmentStore{});
}

AttachmentStore attachment_store_load() {
    auto home = home_dir();
    if (!home) return {};
    return attachment_store_load_at(attachment_store_path_in(*home));
}

std::expected<void, std::string> attachment_store_save_at(const AttachmentStore& store, const Path& file) {
    auto lock = take_lock(file);
    if (!lock) return std::unexpected(lock.error());
    return save_locked(store, file);
}

std::expected<void, std::string> attachment_store_save(const AttachmentStore& store) {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error().text());
    return attachment_store_save_at(store, attachment_store_path_in(*home));
}

std::expected<void, std::string> attachment_store_update_at(
    const Path& file, const std::function<void(AttachmentStore&)>& change) {
    auto lock = take_lock(file);
    if (!lock) return std::unexpected(lock.error());
    // A file that is there but cannot be read is refused rather than replaced:
    // the change would silently undo detaches it never saw.
    auto store = load_checked(file);
    if (!store)
        return std::unexpected(fmt::format(
            "{}: exists but cannot be read as an attachment store; nothing was changed", file.string()));
    change(*store);
    return save_locked(*store, file);
}

bool attachment_is_detached(const AttachmentStore& store, std::string_view subnet) {
    return store.detached.contains(std::string(subnet));
}

bool attachment_set_detached(AttachmentStore& store, std::string_view subnet, bool detached) {
    if (detached) return store.detached.insert(std::string(subnet)).second;
    return store.detached.erase(std::string(subnet)) > 0;
}

}  // namespace vyn::store
