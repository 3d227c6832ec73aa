/*
 * Gathers what a picker offers: endpoint rows, past sessions, adapters, subnets and the current
 * project. Local rows come from the roster, joined with each endpoint's stored info and the
 * project index; remote ones come from the registry snapshot, one per node and endpoint id.
 * load_picker_rows_with puts the local rows first and copies their fresher state onto this node's
 * replicated rows. Node labels and this node's id are loaded up front and passed down, so that the
 * rows of one listing share them. Many read failures lead to empty or default values instead of
 * errors.
 */
#include "vyn/cli/model/picker_data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <unordered_map>
#include <utility>

#include "vyn/cli/model/preference_order.hpp"
#include "vyn/net/registry/registry_resolve.hpp"
#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/project/project_identity.hpp"
#include "vyn/store/recent_home.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/visibility.hpp"

namespace vyn::cli {

namespace {

constexpr std::string_view unknown_adapter_text = "(unknown adapter)";

// Swallows the registry's ADAPTER_SKIP lines: loading reports nothing.
class DiscardSink final : public proto::Sink {
  public:
    // The default result reports success, so the writer goes on as if the line had been written.
    proto::WriteResult write_all(std::string_view) override { return {}; }
};

// Without a registry directory the snapshot is empty, and callers then find none of their subnets
// in it.
net::registry::RosterSnapshot picker_registry_snapshot() {
    auto dir = store::registry_dir();
    if (!dir) return {};
    return net::registry::roster_snapshot_read(*dir);
}

std::string picker_current_dir_text() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string(".") : cwd.string();
}

// The last component of a directory text, separators of either kind; the
// whole text when it has none.
std::string last_dir_component(std::string_view dir) {
    std::string_view trimmed = dir;
    // Separators at the end are dropped first, so that "/work/demo/" gives "demo" and not an empty
    // name. For "/" nothing remains and the original text is returned.
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\'))
        trimmed.remove_suffix(1);
    const auto cut = trimmed.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
    return last.empty() ? std::string(dir) : std::string(last);
}

// Whether `home` is `cwd` or lies inside it. The root folds to an empty
// comparison key, inside which nothing lies; it holds every home all the same.
bool cwd_holds(std::string_view cwd, const store::Path& home) {
    if (!cwd.empty() && cwd.find_first_not_of("/\\") == std::string_view::npos) return true;
    return store::cwd_within(home, store::Path(cwd));
}

}  // namespace

namespace {

std::vector<EndpointRow> local_rows_with(const NodeLabels& labels,
                                         const std::optional<std::string>& this_node) {
    // The index is read once for all rows; the context only points to it and to the labels, so
    // both must outlive the loop.
    const store::ProjectIndexRead index = store::project_index_read();
    const LocalRowContext context{&index, &labels, this_node};
    std::vector<EndpointRow> rows;
    for (const auto& roster : msg::roster_enumerate())
        rows.push_back(endpoint_row_from_roster(context, roster));
    return rows;
}

}  // namespace

// A profile is written after its adapter, as in "name:profile"; the plain adapter choice gives the
// name alone.
std::string AdapterChoice::option_text() const {
    if (is_profile && profile) return fmt::format("{}:{}", adapter, *profile);
    return adapter;
}

NodeLabels load_node_labels() {
    NodeLabels labels;
    const store::SubnetStore subnets = store::subnet_store_load();
    const auto snapshot = picker_registry_snapshot();
    for (const auto& record : subnets.subnets) {
        auto it = snapshot.find(record.name);
        if (it == snapshot.end()) continue;
        // try_emplace keeps an existing label, so when two subnets label the same node
        // differently, the one listed earlier in the store wins.
        for (const auto& [node, label] : it->second.node_labels)
            labels.try_emplace(node, label.label);
    }
    return labels;
}

std::optional<std::string> load_this_node_id() {
    auto key = store::node_key_load_or_create();
    if (!key) return std::nullopt;
    return proto::public_key_hex(key->public_key());
}

// No node id means that nobody controls the endpoint and stays none; an id without a label still
// gets a display name.
std::optional<std::string> controller_display(const std::optional<std::string>& node_id,
                                              const NodeLabels& labels) {
    if (!node_id) return std::nullopt;
    std::optional<std::string_view> label;
    if (auto it = labels.find(*node_id); it != labels.end()) label = it->second;
    return net::registry::node_display_name(*node_id, label);
}

EndpointRow endpoint_row_from_roster(const LocalRowContext& context, const msg::LocalRosterRow& roster) {
    EndpointRow row;
    row.id = roster.id;
    row.node_sort_key = "local";
    row.node_label = "LOCAL";
    row.is_local = true;
    row.unbound = roster.unbound;
    // An unbound endpoint counts as online. endpoint_row_status tests for offline before unbound,
    // so the unbound mark would otherwise not show.
    row.liveness = roster.online || roster.unbound ? EndpointLiveness::Online : EndpointLiveness::Offline;
    row.adapter = std::string(unknown_adapter_text);
    // A corrupt row carries its directory's name, which need not pass the id
    // rule: it then names no directory and keeps the defaults.
    auto dir = store::endpoint_dir(roster.id);
    std::optional<store::InfoJson> info;
    if (dir) info = store::info_read(*dir);
    if (info) {
        if (info->adapter) row.adapter = *info->adapter;
        row.resources = info->resources.value_or("");
        row.state = info->state;
        row.controlled = info->controlled;
        row.controllable = info->controllable;
        row.viewer_count = info->viewer_count.value_or(0);
        if (context.labels) row.controller = controller_display(info->driven_by, *context.labels);
        // True only if both ids are known and equal; when this node's id could not be loaded, no
        // row counts as driven from here.
        row.driven_here =
            info->driven_by && context.this_node_id && *info->driven_by == *context.this_node_id;
    }
    if (context.index) {
        // The ids are kept beside the full choices because row_in_group searches by id.
        row.projects = endpoint_projects(*context.index, row.id);
        for (const auto& project : row.projects)
            row.project_ids.push_back(project.id);
    }
    // Past sessions are read for offline endpoints only. The others keep an empty list, which
    // spares the log read.
    if (row.liveness == EndpointLiveness::Offline && dir)
        row.prior_sessions = load_prior_sessions(*dir, context.index);
    return row;
}

std::vector<EndpointRow> load_local_rows(const NodeLabels& labels) {
    return local_rows_with(labels, load_this_node_id());
}

std::vector<EndpointRow> load_registry_rows(const NodeLabels& labels) {
    std::vector<EndpointRow> rows;
    const store::SubnetStore subnets = store::subnet_store_load();
    const auto snapshot = picker_registry_snapshot();
    const store::VisibilityView visibility = store::visibility_view_load();
    // The node is part of the key because ids may repeat across nodes. An endpoint seen in two
    // subnets gives one row with two subnets, while the same id on two nodes gives two rows.
    // Positions are stored, not pointers, as the vector may move its rows when it grows.
    std::map<std::pair<std::string, std::string>, std::size_t> seen;  // (node, id) to its row
    for (const auto& record : subnets.subnets) {
        auto it = snapshot.find(record.name);
        if (it == snapshot.end()) continue;
        const std::string& subnet = record.name;
        auto instances = net::registry::registry_endpoint_rows(it->second, [&](std::string_view id) {
            return store::visibility_view_hides(visibility, subnet, id);
        });
        for (auto& instance : instances) {
            // These two types are left out of the listing; an instance that reports no type stays
            // in.
            if (instance.endpoint_type &&
                (*instance.endpoint_type == "worker" || *instance.endpoint_type == "psyche"))
                continue;
            const std::optional<std::string_view> label =
                instance.label ? std::optional<std::string_view>(*instance.label) : std::nullopt;
            std::string node_display = net::registry::node_display_name(instance.node, label);
            auto controller = controller_display(instance.controller_node, labels);
            auto key = std::pair{instance.node, instance.endpoint_id};
            if (auto found = seen.find(key); found != seen.end()) {
                // Repeated sightings go through the merge, which adds the subnet and replaces the
                // row's data only if this report is livelier.
                merge_registry_report(rows[found->second], instance, subnet, std::move(node_display),
                                      std::move(controller));
                continue;
            }
            // The display name is copied here and moved on the next line; the order matters, as
            // the moved-from string is no longer usable.
            EndpointRow row = endpoint_row_from_registry(instance, node_display, std::move(controller));
            row.node_sort_key = std::move(node_display);
            row.subnets.push_back(subnet);
            // rows.size() is taken before the push, so it is the position the new row is about to
            // get.
            seen.emplace(std::move(key), rows.size());
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

std::vector<EndpointRow> load_picker_rows_with(const NodeLabels& labels,
                                               const std::optional<std::string>& this_node) {
    std::vector<EndpointRow> rows = local_rows_with(labels, this_node);
    const std::size_t local_count = rows.size();
    auto remote = load_registry_rows(labels);
    // This node's own instances, as the registry replicated them, show the
    // fresh local state. Another node's endpoint that only shares an id with
    // a local one keeps its own: it is a different endpoint.
    if (this_node) {
        // Holds pointers into rows, so it must be gone before the reserve below, which may move
        // the elements. Its scope ends with this block.
        std::unordered_map<std::string, const EndpointRow*> local_by_id;
        for (std::size_t i = 0; i < local_count; ++i)
            local_by_id.emplace(rows[i].id, &rows[i]);
        for (auto& row : remote) {
            // Rows of other nodes are passed over before the look-up by id, since an equal id
            // alone proves nothing.
            if (row.node_id != *this_node) continue;
            auto it = local_by_id.find(row.id);
            if (it == local_by_id.end()) continue;
            // Just these three fields are taken over; the rest of the row, such as its subnets and
            // controller, stays as the registry gave it.
            row.liveness = it->second->liveness;
            row.controllable = it->second->controllable;
            row.state = it->second->state;
        }
    }
    rows.reserve(rows.size() + remote.size());
    for (auto& row : remote)
        rows.push_back(std::move(row));
    return rows;
}

std::vector<EndpointRow> load_picker_rows() {
    return load_picker_rows_with(load_node_labels(), load_this_node_id());
}

// Sessions whose directory was not recorded are kept, with an empty project; prior_session_line
// then shows the trigger instead. The index may be null or unread, in which case directory names
// stand in for projects.
std::vector<PriorSession> load_prior_sessions(const store::Path& endpoint_dir,
                                              const store::ProjectIndexRead* index) {
    std::vector<PriorSession> out;
    const auto home = store::home_dir();
    std::map<std::string, std::string, std::less<>> project_of;  // one look-up per directory
    for (const auto& entry : store::sessions_log_tail(endpoint_dir, store::sessions_log_max_entries)) {
        // A session started in the home, or in a folder that holds it, ran
        // where no project lives: it is not offered again.
        if (entry.cwd && home && cwd_holds(*entry.cwd, *home)) continue;
        PriorSession session;
        session.session_id = entry.session_id;
        session.ts = entry.ts;
        session.trigger = std::string(store::session_trigger_name(entry.trigger));
        session.cwd = entry.cwd;
        session.adapter = entry.adapter;
        if (entry.cwd) {
            auto it = project_of.find(*entry.cwd);
            if (it == project_of.end()) {
                std::string display;
                std::optional<store::CwdProject> project;
                if (index && index->has_value())
                    project = store::project_index_cwd_project(**index, *entry.cwd);
                // A directory that belongs to no indexed project is shown by its last component.
                // The name is stored in the map either way, so misses are not looked up again.
                display = project ? project->display : last_dir_component(*entry.cwd);
                it = project_of.emplace(*entry.cwd, std::move(display)).first;
            }
            session.project = it->second;
        }
        out.push_back(std::move(session));
    }
    // Turns the log's order round, so the entry at its end is offered first.
    std::ranges::reverse(out);
    return out;
}

// Each harness adapter is followed directly by its own profiles, names and profiles both sorted.
// Adapters of other kinds are left out, and without an adapters directory the list is empty.
std::vector<AdapterChoice> load_adapter_choices() {
    std::vector<AdapterChoice> out;
    auto adapters = store::adapters_dir();
    if (!adapters) return out;
    DiscardSink skipped;
    std::vector<std::string> names;
    for (const auto& [record, manifest] : runtime::registry::registry_list(*adapters, skipped))
        if (manifest.adapter.kind == runtime::manifest::AdapterKind::Harness) names.push_back(record.name);
    std::ranges::sort(names);
    for (const auto& name : names) {
        out.push_back(AdapterChoice{name, std::nullopt, false});
        auto profiles = runtime::registry::registry_list_local_profiles(*adapters, name);
        std::ranges::sort(profiles);
        for (auto& profile : profiles)
            out.push_back(AdapterChoice{name, std::move(profile), true});
    }
    return out;
}

std::vector<std::string> load_anchor_subnets() {
    std::vector<std::string> names;
    for (const auto& record : store::subnet_store_load().subnets)
        names.push_back(record.name);
    // Returns before the project and its recent homes are looked up, which would have nothing to
    // order.
    if (names.empty()) return names;
    const std::string project = store::project_id_for_dir(picker_current_dir_text());
    const std::vector<std::string> preferred = store::recent_homes(project);
    // The result holds the names of the known subnets; the recent homes of the current project
    // only influence their order.
    return order_by_preference(std::move(names), preferred);
}

CurrentProject current_project() {
    auto identity = store::project_identity_for_dir(picker_current_dir_text());
    return CurrentProject{std::move(identity.id), std::move(identity.display)};
}

std::string current_project_id() {
    return store::project_id_for_dir(picker_current_dir_text());
}

// Falls back in steps: "local" without an id, then the label unless it is blank, then the first 8
// characters of the id and an ellipsis. "0123456789ab" shows as "01234567" with the ellipsis
// behind it.
std::string this_node_display_for(const std::optional<std::string>& this_node, const NodeLabels& labels) {
    if (!this_node) return "local";
    if (auto it = labels.find(*this_node); it != labels.end() && !proto::is_blank(it->second))
        return it->second;
    return fmt::format("{}\u2026", this_node->substr(0, 8));
}

// Loads the id itself; a caller that already has it can use this_node_display_for and save the
// second key load.
std::string this_node_display(const NodeLabels& labels) {
    return this_node_display_for(load_this_node_id(), labels);
}

}  // namespace vyn::cli
