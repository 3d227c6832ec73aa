#include "vyn/store/visibility.hpp"
#include "vyn/proto/utf8.hpp"

#include <fmt/format.h>

#include "vyn/proto/json_read.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::store {

namespace {

template <class Map>
auto find_in(const Map& map, std::string_view key) {
    return map.find(std::string(key));
}

Path lock_path_for(const Path& file) {
    Path lock = file;
    lock += ".lock";
    return lock;
}

}  // namespace

VisibilityStore visibility_load_at(const Path& file) {
    auto text = sys::read_file(file);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory ||
            text.error() == std::errc::not_a_directory)
            return {};
        VisibilityStore unread;
        unread.unread_file = file;
        return unread;
    }
    if (!proto::is_valid_utf8(*text)) {
        VisibilityStore unread;
        unread.unread_file = file;
        return unread;
    }
    auto doc = proto::json_read<proto::Json>(*text);
    if (!doc) return {};
    auto store = proto::decode_record<VisibilityStore>(*doc);
    if (!store) return {};
    return std::move(*store);
}

VisibilityStore visibility_load() {
    auto file = visibility_path();
    if (!file) return {};
    return visibility_load_at(*file);
}

std::expected<void, std::string> visibility_save_at(const VisibilityStore& store, const Path& file) {
    if (store.unread_file) {
        return std::unexpected(
            fmt::format("{} exists but could not be read — not saving over settings that were "
                        "never loaded",
                        store.unread_file->string()));
    }
    if (file.has_parent_path()) {
        if (auto made = sys::create_dirs(file.parent_path(), 0700); !made)
            return std::unexpected(made.error().message());
    }
    std::string text;
    try {
        text = proto::encode_record(store).dump(2);
    } catch (const proto::Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (auto written = write_atomic(file, text); !written) return std::unexpected(written.error().text());
    return {};
}

std::expected<void, std::string> visibility_save(const VisibilityStore& store) {
    auto file = visibility_path();
    if (!file) return std::unexpected(file.error().text());
    return visibility_save_at(store, *file);
}

std::expected<void, std::string> visibility_update_at(const Path& file,
                                                      const std::function<void(VisibilityStore&)>& change) {
    if (file.has_parent_path()) {
        if (auto made = sys::create_dirs(file.parent_path(), 0700); !made)
            return std::unexpected(made.error().message());
    }
    auto lock = sys::FileLock::acquire(lock_path_for(file));
    if (!lock)
        return std::unexpected(fmt::format("{}: {}", lock_path_for(file).string(), lock.error().message()));
    auto store = visibility_load_at(file);
    change(store);
    return visibility_save_at(store, file);
}

std::expected<void, std::string> visibility_update(const std::function<void(VisibilityStore&)>& change) {
    auto file = visibility_path();
    if (!file) return std::unexpected(file.error().text());
    return visibility_update_at(*file, change);
}

bool visibility_default_hide(const VisibilityStore& store, std::string_view endpoint) {
    auto it = find_in(store.default_hide, endpoint);
    return it != store.default_hide.end() && it->second;
}

std::optional<bool> visibility_override(const VisibilityStore& store, std::string_view endpoint,
                                        std::string_view subnet) {
    auto per_endpoint = find_in(store.overrides, endpoint);
    if (per_endpoint == store.overrides.end()) return std::nullopt;
    auto it = find_in(per_endpoint->second, subnet);
    if (it == per_endpoint->second.end()) return std::nullopt;
    return it->second;
}

std::optional<std::vector<std::string>> visibility_sync_list(const VisibilityStore& store,
                                                             std::string_view endpoint) {
    auto it = find_in(store.sync_subnets, endpoint);
    if (it == store.sync_subnets.end()) return std::nullopt;
    return it->second;
}

void visibility_set_sync_list(VisibilityStore& store, std::string_view endpoint,
                              std::vector<std::string> subnets) {
    store.sync_subnets[std::string(endpoint)] = std::move(subnets);
}

bool visibility_forget_endpoint(VisibilityStore& store, std::string_view endpoint) {
    const std::string key(endpoint);
    const auto erased =
        store.default_hide.erase(key) + store.overrides.erase(key) + store.sync_subnets.erase(key);
    return erased > 0;
}

bool visibility_is_hidden(const VisibilityStore& store, std::string_view endpoint, std::string_view subnet,
                          bool is_new) {
    if (auto choice = visibility_override(store, endpoint, subnet)) return *choice;
    if (is_new) return true;
    return visibility_default_hide(store, endpoint);
}

bool visibility_syncs_into(const VisibilityStore& store, std::string_view endpoint, std::string_view subnet,
                           bool is_new) {
    if (visibility_is_hidden(store, endpoint, subnet, is_new)) return false;
    auto it = find_in(store.sync_subnets, endpoint);
    if (it == store.sync_subnets.end()) return false;
    for (const auto& name : it->second)
        if (name == subnet) return true;
    return false;
}

VisibilityView visibility_view_load_in(const Path& home) {
    VisibilityView view;
    for (const auto& record : subnet_store_read(subnet_path_in(home)).subnets)
        view.hide_new.emplace(record.name, record.hide_new_endpoints);  // the first record of a name wins
    view.store = visibility_load_at(visibility_path_in(home));
    if (auto ids = try_endpoint_ids_in(endpoint_root_dir_in(home)))
        view.local_ids = std::set<std::string>(ids->begin(), ids->end());
    return view;
}

VisibilityView visibility_view_load() {
    auto home = home_dir();
    if (!home) return {};
    return visibility_view_load_in(*home);
}

bool visibility_view_hides(const VisibilityView& view, std::string_view subnet, std::string_view endpoint) {
    if (auto choice = visibility_override(view.store, endpoint, subnet)) return *choice;
    if (view.local_ids && !view.local_ids->contains(std::string(endpoint))) return false;
    auto it = find_in(view.hide_new, subnet);
    const bool hide_new = it != view.hide_new.end() && it->second;
    return visibility_is_hidden(view.store, endpoint, subnet, hide_new);
}

}  // namespace vyn::store
