// `vyn endpoint list` and the bare `vyn endpoint`: the roster of every
// endpoint the caller can see, gathered in named stages (each traced when
// VYN_PUMP_TRACE is "1") and printed as text sections or as one `--json`
// view. The row pieces (fills, order, cells, totals, unlisted rows) live
// beside it in list_rows, list_cells and local_rows; this file lays them out.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vyn/cli/handlers/endpoint/list_cells.hpp"
#include "vyn/cli/handlers/endpoint/list_rows.hpp"
#include "vyn/cli/handlers/root/whoami.hpp"
#include "vyn/msg/roster.hpp"
#include "vyn/store/info.hpp"

namespace vyn::cli {

// What the listing's options ask for.
struct EndpointListOptions {
    std::optional<std::string> subnet;
    bool detail = false;
    bool show_all = false;
    bool workers = false;
    bool json = false;
};

// The handler; returns the exit code (2 for a --subnet the store lacks).
int endpoint_list_command(const EndpointListOptions& options);

// The table of rows, in the order given: widths in characters, the
// description as a last column with `detail`.
std::string render_endpoint_rows(std::span<const EndpointListRow> rows, bool detail, bool colour);

// One other node's section of the text view.
struct NodeGroup {
    std::string heading;               // node_display_name of the node and its first non-blank label
    std::vector<std::string> subnets;  // sorted
    std::vector<EndpointListRow> rows;
    bool operator==(const NodeGroup&) const = default;
};

// The registry rows of the other nodes, each tagged with the subnet it was
// listed in, grouped per node: this node's own rows are skipped, one row per
// endpoint id within a node (the greater epoch wins, a tie keeps the first
// seen), groups without rows dropped, sorted by heading byte by byte.
std::vector<NodeGroup> group_remote_instances(
    std::string_view this_node,
    std::span<const std::pair<std::string, net::registry::RegistryEndpointRow>> rows);

// What the SELF block adds under its first line, packed from the record.
SelfDetail self_detail_new(std::optional<std::string> translation_fault,
                           std::optional<std::string> host_error, std::optional<std::string> drop_dir,
                           std::optional<store::PsycheHostError> psyche_host_error);

// The commune drop directory of an endpoint: its adapter's manifest names
// it, resolved against the endpoint's cwd when relative. None without a
// record, an adapter, a manifest that loads, or such a directory.
std::optional<std::string> endpoint_adapter_detail(const std::filesystem::path& adapters,
                                                   const std::optional<store::InfoJson>& info);
std::optional<std::string> endpoint_adapter_detail(const std::optional<store::InfoJson>& info);

// The nested children of the caller's endpoint: a perch with a record, or a
// psyche companion known only by name.
std::vector<msg::NestedEntry> nested_perches_of(std::string_view parent_id);

// Everything the text view lays out, in the order it prints.
struct RosterView {
    std::string node_label;
    std::vector<std::string> subnets;
    std::vector<EndpointListRow> local;
    std::vector<EndpointListRow> nested;
    std::vector<std::string> companions;
    std::vector<NodeGroup> groups;
};
std::string render_endpoint_roster(const RosterView& view, bool detail, bool show_all, bool colour);

}  // namespace vyn::cli
