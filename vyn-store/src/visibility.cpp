#include "vyn/store/visibility.hpp"
#include "vyn/proto/utf8.hpp"

#include "vyn/proto/json_read.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/locked_update.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

template <class Map>
auto find_in(const Map& map, std::string_view key) {
    return map.find(std::string(key));
}

std::expected<VisibilityStore, std::string> parse_visibility(std::string_view text) {
    if (!proto::is_valid_utf8(text)) return std::unexpected("not valid UTF-8");
    auto doc = proto::json_read<proto::Json>(text);
    if (!doc) return std::unexpected(doc.error().text_without_input());
    auto store = proto::decode_record<VisibilityStore>(*doc);
    if (!store) return std::unexpected(store.error().text());
    return std::move(*store);
}

std::expected<std::string, std::string> render_visibility(const VisibilityStore& store) {
    try {
        return proto::encode_record(store).dump(2);
    } catch (const proto::Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

constexpr WholeFileFormat<VisibilityStore> visibility_format{
    .parse = parse_visibility, .render = render_visibility, .missing = nullptr, .durable = false};

}  // namespace

VisibilityStore visibility_load_at(const Path& file) {
    auto text = sys::read_file(file);
    if (!text) return {};
    return parse_visibility(*text).value_or(VisibilityStore{});
}

VisibilityStore visibility_load() {
    auto file = visibility_path();
    if (!file) return {};
    return visibility_load_at(*file);
}

std::expected<void, std::string> visibility_save_at(const VisibilityStore& store, const Path& file) {
    return with_error_text(locked_save(file, visibility_format, store));
}

std::expected<void, std::string> visibility_save(const VisibilityStore& store) {
    auto file = visibility_path();
    if (!file) return std::unexpected(file.error().text());
    return visibility_save_at(store, *file);
}

std::expected<void, std::string> visibility_update_at(const Path& file,
                                                      const std::function<void(VisibilityStore&)>& change) {
    return with_error_text(locked_update(file, visibility_format, change));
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
    std::optional<std::set<std::string>> local_ids;
    if (auto ids = try_endpoint_ids_in(endpoint_root_dir_in(home)))
        local_ids = std::set<std::string>(ids->begin(), ids->end());
    return visibility_view_load_in(home, std::move(local_ids));
}

VisibilityView visibility_view_load_in(const Path& home, std::optional<std::set<std::string>> local_ids) {
    VisibilityView view;
    for (const auto& record : subnet_store_read(subnet_path_in(home)).subnets)
        view.hide_new.emplace(record.name, record.hide_new_endpoints);  // the first record of a name wins
    view.store = visibility_load_at(visibility_path_in(home));
    view.local_ids = std::move(local_ids);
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
