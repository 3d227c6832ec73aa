#include "vyn/msg/roster.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <variant>

#include "vyn/proto/utf8.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/roster_wait.hpp"

namespace vyn::msg {

namespace fs = std::filesystem;

namespace {

bool roster_path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A directory that is not a link: a link could make one endpoint appear twice,
// or show a directory outside the root as an endpoint.
bool is_plain_dir(const fs::directory_entry& entry) {
    std::error_code ec;
    auto status = entry.symlink_status(ec);
    return !ec && status.type() == fs::file_type::directory;
}

// endpoint_is_online and endpoint_is_unbound decided on the record already
// read, so that a listing reads each endpoint's record once: a status word
// decides alone, else a recorded pid must run.
bool record_online(const store::InfoJson& record) {
    if (record.status) return *record.status == "online";
    if (const auto* pid = std::get_if<std::uint32_t>(&record.pid.value)) return store::process_exists(*pid);
    return true;
}

}  // namespace

LocalRosterRow build_roster_row(const store::Path& dir, store::InfoJson record,
                                const std::unordered_map<std::string, std::string>& addresses) {
    LocalRosterRow row;
    row.online = record_online(record);
    row.unbound = record.status == "unbound";
    row.id = record.id;
    row.state = record.state;
    row.ready = roster_path_exists(store::ready_marker_in(dir));
    if (auto it = addresses.find(row.id); it != addresses.end()) row.address = it->second;
    row.info = std::move(record);
    return row;
}

std::vector<LocalRosterRow> roster_enumerate_in(const store::Path& endpoint_root) {
    auto trace = store::roster_wait_begin("roster.enumerate", "none");
    std::error_code ec;
    fs::directory_iterator it(endpoint_root, ec);
    if (ec) {
        trace.finish(fmt::format("outcome=read_dir_error rows=0 error={}", ec.message()));
        return {};
    }
    // The registry is read once for every row, not opened per endpoint.
    std::optional<std::unordered_map<std::string, std::string>> addresses;
    std::vector<LocalRosterRow> rows;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        if (!is_plain_dir(entry)) continue;
        if (auto record = store::info_read(entry.path())) {
            if (!addresses) addresses = store::registry_addresses(endpoint_root);
            rows.push_back(build_roster_row(entry.path(), std::move(*record), *addresses));
            continue;
        }
        std::string name = entry.path().filename().string();
        if (roster_path_exists(store::info_json_in(entry.path())) && proto::is_valid_utf8(name)) {
            LocalRosterRow corrupt;
            corrupt.id = std::move(name);
            corrupt.state = "corrupt";
            rows.push_back(std::move(corrupt));
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    trace.finish(fmt::format("outcome=returned rows={} producer=scan_complete", rows.size()));
    return rows;
}

std::vector<LocalRosterRow> roster_enumerate() {
    auto root = store::endpoint_root_dir();
    if (!root) {
        auto trace = store::roster_wait_begin("roster.enumerate", "none");
        trace.finish(fmt::format("outcome=read_dir_error rows=0 error={}", root.error().text()));
        return {};
    }
    return roster_enumerate_in(*root);
}

std::vector<NestedEntry> roster_nested_in(const store::Path& endpoint_root, std::string_view parent_id) {
    auto trace = store::roster_wait_begin("roster.nested", "none");
    trace.line(fmt::format("parent={}", parent_id));
    std::vector<NestedEntry> out;
    std::optional<std::unordered_map<std::string, std::string>> addresses;
    for (const auto& child : store::nested_child_dirs(endpoint_root, parent_id)) {
        if (child.custody_only) {
            std::string name = child.path.filename().string();
            if (proto::is_valid_utf8(name)) out.emplace_back(NestedCustodyName{std::move(name)});
            continue;
        }
        if (auto record = store::info_read(child.path)) {
            if (!addresses) addresses = store::registry_addresses(endpoint_root);
            out.emplace_back(NestedRosterRow{build_roster_row(child.path, std::move(*record), *addresses), child.path});
        }
    }
    trace.finish(fmt::format("outcome=returned rows={} producer=scan_complete", out.size()));
    return out;
}

std::vector<NestedEntry> roster_nested(std::string_view parent_id) {
    auto root = store::endpoint_root_dir();
    if (!root) return {};
    return roster_nested_in(*root, parent_id);
}

}  // namespace vyn::msg
