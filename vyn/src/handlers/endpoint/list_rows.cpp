#include "vyn/cli/handlers/endpoint/list_rows.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "vyn/msg/held_line.hpp"
#include "vyn/net/presencemsg/presencemsg.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/line_hold.hpp"

namespace vyn::cli {

namespace {

// The directory of a listed id, none when the id cannot name one (a corrupt
// perch carries its directory's name, which need not pass the id rule).
std::optional<store::Path> listed_perch_dir(const store::Path& root, std::string_view id) {
    auto dir = store::endpoint_dir_in(root, id);
    if (!dir) return std::nullopt;
    return *std::move(dir);
}

std::optional<store::InfoJson> listed_perch_info(const std::optional<store::Path>& dir) {
    if (!dir) return std::nullopt;
    return store::info_read(*dir);
}

std::optional<std::string> listed_drop_dir(const ListingSources& sources,
                                           const std::optional<store::InfoJson>& info) {
    if (!info || !sources.drop_dir) return std::nullopt;
    return sources.drop_dir(*info);
}

std::string_view listing_flag_word(bool value) {
    return value ? "true" : "false";
}

}  // namespace

EndpointListRow remote_endpoint_row(const net::registry::RegistryEndpointRow& row) {
    EndpointListRow out;
    out.id = row.endpoint_id;
    out.state = row.endpoint_type.value_or("-");
    out.description = row.resources.value_or("-");
    if (!row.recent_projects.empty()) {
        const std::string& project = row.recent_projects.front();
        out.project = ProjectChoice{project, "", project};
    }
    const std::optional<std::string_view> label =
        row.label ? std::optional<std::string_view>(*row.label) : std::nullopt;
    out.status = endpoint_row_status(endpoint_row_from_registry(
        row, net::registry::node_display_name(row.node, label), row.controller_node));
    return out;
}

std::string psyche_host_error_text(const store::PsycheHostError& error) {
    return fmt::format("{} ({} attempt{}; {})", error.reason, error.attempts, error.attempts == 1 ? "" : "s",
                       error.ts);
}

std::string psyche_role_absent_text(const store::PsycheRoleAbsent& absent) {
    return fmt::format("no [session.{}] role declared \u2014 psyche turns skipped (since {})", absent.role,
                       absent.since);
}

SelfPinJson fill_self_pin(std::string_view self_id, const std::optional<msg::LocalRosterRow>& record,
                          const std::optional<store::InfoJson>& info, std::optional<std::string> drop_dir) {
    SelfPinJson pin;
    pin.id = std::string(self_id);
    if (record) {
        pin.status = record->state;
        pin.ready = record->ready;
        pin.alive = record->online;
        pin.unbound = record->unbound;
    }
    if (info) {
        pin.description = info->resources;
        if (info->psyche_host_error) pin.psyche_host_error = psyche_host_error_text(*info->psyche_host_error);
        if (info->psyche_role_absent)
            pin.psyche_role_absent = psyche_role_absent_text(*info->psyche_role_absent);
        pin.translation_fault = info->translation_fault;
        pin.host_error = info->host_error;
    }
    pin.drop_dir = std::move(drop_dir);
    return pin;
}

std::string self_session_text(const std::optional<msg::LocalRosterRow>& record) {
    if (!record) return "(no local perch)";
    return fmt::format("{}  ready={} alive={}{}", record->state, listing_flag_word(record->ready),
                       listing_flag_word(record->online), record->unbound ? "  UNBOUND" : "");
}

LocalPerchJson fill_local_perch(const msg::LocalRosterRow& record, const ListingSources& sources) {
    LocalPerchJson out;
    out.id = record.id;
    out.state = record.state;
    out.address = record.address;
    out.ready = record.ready;
    out.alive = record.online;
    out.unbound = record.unbound;
    if (sources.projects)
        if (auto project = picker_data_load(*sources.projects, record.id))
            out.project = std::move(project->id);
    // The record the walk read, else read now; the walk's is not copied.
    std::optional<store::InfoJson> read_now;
    std::optional<store::Path> dir;
    if (!record.info || !record.idle) dir = listed_perch_dir(sources.endpoint_root, record.id);
    if (!record.info) read_now = listed_perch_info(dir);
    const auto& info = record.info ? record.info : read_now;
    // An unbound perch has no session whose turns could leave the marker.
    if (!record.unbound) {
        if (record.idle)
            out.activity = *record.idle ? "idle" : "busy";
        else
            out.activity = std::string(dir ? store::activity_word(*dir) : "busy");
    }
    if (info) {
        out.host_error = info->host_error;
        // Only a session that runs has a program to fault.
        if (record.online) out.translation_fault = info->translation_fault;
    }
    // Only a running session has a person's line to hold mail.
    if (record.online && sources.line_holds) {
        if (auto found = sources.line_holds->find(record.id); found != sources.line_holds->end()) {
            const store::LineHeld* held = &found->second;
            out.held_by_line_since_ms = held->since_ms;
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            out.held_by_line = msg::held_by_line_text(
                record.id, held->since_ms, std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
                held->by == store::LineHold::LeftByLane);
        }
    }
    out.drop_dir = listed_drop_dir(sources, info);
    return out;
}

EndpointRowJson fill_remote_row(const net::registry::RegistryEndpointRow& row,
                                const PresenceAnswers& answers) {
    EndpointRowJson out;
    out.id = row.endpoint_id;
    out.node = row.node;
    out.node_label = row.label;
    if (auto it = answers.find(row.node); it != answers.end())
        out.status = std::string(net::wire::presence_word(it->second));
    else
        out.status = std::string(net::registry::status_word(row.status));
    out.resources = row.resources;
    out.endpoint_type = row.endpoint_type;
    if (!row.recent_projects.empty()) out.project = row.recent_projects.front();
    return out;
}

EndpointListRow local_row_for(const msg::LocalRosterRow& entry, const ListingSources& sources,
                              const LocalRowBuilder& build) {
    std::optional<ProjectChoice> project;
    if (sources.projects) project = picker_data_load(*sources.projects, entry.id);
    // The walk's record is not copied.
    if (entry.info) return build(entry, entry.info, project);
    return build(entry, listed_perch_info(listed_perch_dir(sources.endpoint_root, entry.id)), project);
}

std::pair<std::string, net::wire::Presence> local_presence_seed(const msg::LocalRosterRow& record) {
    const bool listening = record.online || record.unbound;
    return {record.id, listening ? net::wire::Presence::Listening : net::wire::Presence::Unknown};
}

std::vector<std::pair<std::string, bool>> subnet_hide_flags(std::span<const std::string> names,
                                                            const store::SubnetStore& subnets) {
    std::vector<std::pair<std::string, bool>> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        auto it = std::ranges::find(subnets.subnets, name, &store::SubnetRecord::name);
        out.emplace_back(name, it != subnets.subnets.end() && it->hide_new_endpoints);
    }
    return out;
}

std::vector<std::pair<std::string, bool>> subnet_hide_flags(std::span<const std::string> names) {
    return subnet_hide_flags(names, store::subnet_store_load());
}

bool is_hidden_in_subnet(const store::VisibilityView& view, std::string_view subnet,
                         std::string_view endpoint_id) {
    return store::visibility_view_hides(view, subnet, endpoint_id);
}

bool keep_row(bool show_workers, std::optional<std::string_view> agent_type) {
    return show_workers || !agent_type || *agent_type != "worker";
}

bool row_visible(bool show_all, const EndpointListRow& row) {
    return row.corrupt || show_all || row.status != status_suspended;
}

std::uint8_t endpoint_row_rank(const EndpointListRow& row) {
    if (row.corrupt) return 255;
    switch (row.status) {
        case status_online:
            return 0;
        case status_harness_only:
            return 1;
        case status_controlled:
            return 2;
        case status_unbound:
            return 3;
        case status_suspended:
            return 4;
        default:
            return 5;
    }
}

VisibleRows filter_and_sort_rows(std::span<const EndpointListRow> rows, bool show_all) {
    // The shown rows are sorted as places in `rows`, and each is copied once,
    // in its place: a sort of the rows themselves moves each of a thousand
    // rows, strings and all, a dozen times.
    struct Place {
        std::uint8_t rank;
        const EndpointListRow* row;
    };
    std::vector<Place> shown;
    shown.reserve(rows.size());
    VisibleRows out;
    for (const auto& row : rows) {
        if (row_visible(show_all, row))
            shown.push_back(Place{endpoint_row_rank(row), &row});
        else
            ++out.hidden;
    }
    std::ranges::stable_sort(shown, [](const Place& a, const Place& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.row->id < b.row->id;  // std::string compares bytes as unsigned chars
    });
    out.rows.reserve(shown.size());
    for (const auto& place : shown)
        out.rows.push_back(*place.row);
    return out;
}

std::string_view unlisted_presence_word(std::optional<net::wire::Presence> presence) {
    return presence ? net::wire::presence_word(*presence) : "not asked";
}

std::vector<RemoteGroup> remote_groups(std::string_view this_node,
                                       std::span<const net::registry::RegistryEndpointRow> rows) {
    struct Gathered {
        std::optional<std::string> label;
        std::vector<net::registry::RegistryEndpointRow> rows;
    };
    std::map<std::string, Gathered, std::less<>> by_node;
    for (const auto& row : rows) {
        if (row.node == this_node) continue;  // this node's endpoints are listed as local perches
        Gathered& group = by_node[row.node];
        if (!group.label && row.label && !proto::is_blank(*row.label)) group.label = row.label;
        group.rows.push_back(row);
    }
    std::vector<RemoteGroup> out;
    out.reserve(by_node.size());
    for (auto& [node, group] : by_node) {
        if (group.rows.empty()) continue;
        std::ranges::stable_sort(group.rows, std::less<>{}, &net::registry::RegistryEndpointRow::endpoint_id);
        const std::optional<std::string_view> label =
            group.label ? std::optional<std::string_view>(*group.label) : std::nullopt;
        out.push_back(
            RemoteGroup{node, net::registry::node_display_name(node, label), std::move(group.rows)});
    }
    return out;
}

}  // namespace vyn::cli
