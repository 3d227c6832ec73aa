// What the picker loads once, before it draws: the endpoint rows of this
// machine and of every subnet it belongs to, the adapters a new endpoint can
// use, the subnets it can be anchored in, the current project and this node's
// name. Nothing here reports a failure: a missing store only means fewer rows
// or empty fields. The situational feed reads the same rows.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/model/endpoint_row.hpp"
#include "vyn/msg/roster.hpp"
#include "vyn/store/project/project_index.hpp"

namespace vyn::cli {

// Node id (64 hex digits) to its label, from the registry snapshot; the
// first subnet (in store order) that labels a node wins.
using NodeLabels = std::map<std::string, std::string, std::less<>>;

// What a local row is built with besides its roster row.
struct LocalRowContext {
    const store::ProjectIndexRead* index = nullptr;  // none: no projects
    const NodeLabels* labels = nullptr;
    std::optional<std::string> this_node_id;  // none when the node key cannot be loaded
};

// One entry of the adapter list: an adapter, or one of its local profiles.
struct AdapterChoice {
    std::string adapter;
    std::optional<std::string> profile;
    bool is_profile = false;
    // "<adapter>" or "<adapter>:<profile>", what the adapter runtime resolves.
    std::string option_text() const;
    bool operator==(const AdapterChoice&) const = default;
};

NodeLabels load_node_labels();
// This node's id from its key (created when missing); none when that fails.
std::optional<std::string> load_this_node_id();

// `node_display_name` of the node with its label from the map; none without a node.
std::optional<std::string> controller_display(const std::optional<std::string>& node_id,
                                              const NodeLabels& labels);

EndpointRow endpoint_row_from_roster(const LocalRowContext& context, const msg::LocalRosterRow& row);
std::vector<EndpointRow> load_local_rows(const NodeLabels& labels);
std::vector<EndpointRow> load_registry_rows(const NodeLabels& labels);

// Local rows, then remote rows, the remote rows of this node's own instances
// taking their liveness, controllability and state from the local row.
std::vector<EndpointRow> load_picker_rows();
std::vector<EndpointRow> load_picker_rows_with(const NodeLabels& labels,
                                               const std::optional<std::string>& this_node);

// The resumable sessions of an offline endpoint, newest first: the last 64 of
// its sessions.log, leaving out those started in the home directory or a
// folder holding it. `index` names each session's project.
std::vector<PriorSession> load_prior_sessions(const store::Path& endpoint_dir,
                                              const store::ProjectIndexRead* index);

// Active harness adapters by name, each followed by its local profiles by name.
std::vector<AdapterChoice> load_adapter_choices();
// The subnet names, the current project's recent anchors first.
std::vector<std::string> load_anchor_subnets();

struct CurrentProject {
    std::string id;
    std::string display;
};
// The project of the current directory ("." when it cannot be read).
CurrentProject current_project();
std::string current_project_id();

// This node's label when it has one that is not blank, else the first eight
// characters of its id and "…"; "local" when the node key cannot be loaded.
std::string this_node_display(const NodeLabels& labels);
std::string this_node_display_for(const std::optional<std::string>& this_node, const NodeLabels& labels);

}  // namespace vyn::cli
