#include "vyn/cli/picker/endpoint_row.hpp"

#include <array>
#include <utility>

#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/net/registry/registry_resolve.hpp"

namespace vyn::cli {

namespace {

struct RowStatusEntry {
    std::string_view label;
    std::string_view colour;
    std::string_view glyph;
};

constexpr std::string_view row_glyph_hollow = "\u25A2";
constexpr std::string_view row_glyph_filled = "\u25A0";

constexpr std::array<RowStatusEntry, 6> row_status_table{{
    {"OFFLINE", "90", row_glyph_hollow},
    {"SUSPENDED", "90", row_glyph_filled},
    {"ONLINE", "32", row_glyph_filled},
    {"ONLINE - HARNESS ONLY", "93", row_glyph_hollow},
    {"ONLINE + CONTROLLED", "34", row_glyph_filled},
    {"UNBOUND", "31", row_glyph_filled},
}};

const RowStatusEntry& row_status_entry(EndpointRowStatus code) {
    return code < row_status_table.size() ? row_status_table[code] : row_status_table[status_offline];
}

}  // namespace

std::string_view liveness_name(EndpointLiveness liveness) {
    switch (liveness) {
        case EndpointLiveness::Online:
            return "Online";
        case EndpointLiveness::Suspended:
            return "Suspended";
        case EndpointLiveness::Offline:
            break;
    }
    return "Offline";
}

EndpointRowStatus endpoint_row_status(const EndpointRow& row) {
    if (row.liveness == EndpointLiveness::Suspended) return status_suspended;
    if (row.liveness == EndpointLiveness::Offline) return status_offline;
    if (row.unbound) return status_unbound;
    if (row.controller) return status_controlled;
    if (row.controlled) return status_controlled;
    // Harness-only means a live agent the daemon cannot drive; anything else
    // that nobody controls is plainly online.
    if (row.state != "live_agent") return status_online;
    if (row.controllable == true) return status_online;
    return status_harness_only;
}

std::string_view status_label(EndpointRowStatus code) {
    return row_status_entry(code).label;
}

std::string_view status_colour(EndpointRowStatus code) {
    return row_status_entry(code).colour;
}

std::string_view status_glyph(EndpointRowStatus code) {
    return row_status_entry(code).glyph;
}

std::string status_badge(EndpointRowStatus code, bool colour) {
    return paint(status_glyph(code), status_colour(code), colour);
}

EndpointRow endpoint_row_from_registry(const net::registry::RegistryEndpointRow& row,
                                       std::string node_display,
                                       std::optional<std::string> controller_display) {
    using net::registry::Status;
    EndpointRow out;
    out.id = row.endpoint_id;
    out.node_label = std::move(node_display);
    out.node_id = row.node;
    out.adapter = row.adapter.value_or("");
    out.project_ids = row.recent_projects;
    out.resources = row.resources.value_or("");
    out.state = row.harness_only ? "live_agent" : "";
    out.controller = std::move(controller_display);
    out.controlled = row.controlled;
    switch (row.status) {
        case Status::Active:
        case Status::Dormant:
            out.liveness = EndpointLiveness::Online;
            break;
        case Status::Suspended:
            out.liveness = EndpointLiveness::Suspended;
            break;
        case Status::Offline:
            out.liveness = EndpointLiveness::Offline;
            break;
    }
    out.unbound = out.liveness == EndpointLiveness::Online && !row.bound;
    if (row.harness_only) out.controllable = false;
    return out;
}

std::vector<ProjectChoice> endpoint_projects(const store::ProjectIndexRead& index,
                                             std::string_view endpoint_id) {
    std::vector<ProjectChoice> out;
    auto entry = store::project_index_endpoint_project(index, endpoint_id);
    if (!entry) return out;
    if (!entry->refs.empty()) {
        out.reserve(entry->refs.size());
        for (const auto& ref : entry->refs)
            out.push_back(ProjectChoice{ref.id, ref.dir, ref.display});
        return out;
    }
    if (entry->project_id)
        out.push_back(ProjectChoice{*entry->project_id, "", entry->display.value_or(*entry->project_id)});
    return out;
}

std::optional<ProjectChoice> picker_data_load(const store::ProjectIndexRead& index,
                                              std::string_view endpoint_id) {
    auto projects = endpoint_projects(index, endpoint_id);
    if (projects.empty()) return std::nullopt;
    return std::move(projects.front());
}

}  // namespace vyn::cli
