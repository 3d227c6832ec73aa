// `vyn subnet status [NAME] [--nodes]` and the bare `vyn subnet`: the subnet
// table with its modes, one subnet's mode chain, the per-node tables with
// their live checks, and the node-level warnings that matter for subnet work.
// Only reads: the node key is loaded, never created.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/cli/handlers/node/status_report.hpp"
#include "vyn/net/registry/registry_records.hpp"

namespace vyn::cli {

// ---- Node rows --------------------------------------------------------------------------

struct SubnetNodeRow {
    std::string node;
    std::optional<std::string> label;
    std::uint64_t active = 0;  // instances that are Active
    std::uint64_t total = 0;   // instances that are not Offline
    std::uint8_t liveness = 0;  // 0 live, 1 offline, 2 unconfirmed (to be probed)
    bool operator==(const SubnetNodeRow&) const = default;
};

inline constexpr std::uint8_t node_live = 0;
inline constexpr std::uint8_t node_offline = 1;
inline constexpr std::uint8_t node_unconfirmed = 2;

// One row per node in node-key order. Labels: the roster pair's (this node's
// computer name first), then an instance's node label, then the registry's.
std::vector<SubnetNodeRow> aggregate_node_rows(const net::registry::SubnetRegistry& registry,
                                               const std::vector<std::pair<std::string, std::optional<std::string>>>& roster_pairs,
                                               std::string_view own_key,
                                               const std::map<std::string, std::uint64_t>& last_contact,
                                               std::uint64_t now_ms, std::uint64_t stale_after_ms);

// "label", "label (0123abcd…)" when the label is shared, "0123abcd…" without one.
std::string node_display_label(std::string_view key, const std::optional<std::string>& label, bool ambiguous);

// The "SUBNET <name>" block; `online` holds one flag per row. `paths` names
// the path of each node this one holds a connection to ("direct" or
// "relayed"); when it names any, a PATH column shows them ("-": no connection).
// A node of `refused` (it refused this node at the proofs) shows "refused";
// one of `dialling` that is not online shows "dialling" (the daemon is
// dialling it and no dial has gone unanswered yet).
std::string render_subnet_nodes(std::string_view subnet, const std::vector<SubnetNodeRow>& rows,
                                const std::vector<bool>& online,
                                const std::map<std::string, std::string, std::less<>>& paths = {},
                                const std::map<std::string, std::uint64_t>& refused = {},
                                const std::set<std::string, std::less<>>& dialling = {});

// The two lines shown where a node holds no subnet. `operator_stopped`: a
// `vyn node stop` stands, which only `vyn node start` lifts.
std::string standalone_note(bool daemon_running, bool operator_stopped = false);

// ---- Table, mode chain and warnings -----------------------------------------------------

struct SubnetModeChain {
    std::optional<store::AccessMode> declared;
    std::optional<std::string> captured_text;
    std::optional<PendingMode> pending;
    bool operator==(const SubnetModeChain&) const = default;
};

SubnetModeChain subnet_mode_chain(const store::SubnetStore& subnets, const policy::access::AccessStore& access,
                                  std::string_view name);
std::vector<std::string> subnet_mode_chain_lines(const SubnetModeChain& chain);
std::string subnet_table_text(const std::vector<SubnetRow>& rows, bool daemon_running, bool hints,
                              bool operator_stopped = false);
std::optional<std::string> daemon_down_warning(bool daemon_running, bool operator_stopped = false);
// The stall warning for a heartbeat (none without one) against three pump periods.
std::optional<std::string> pump_stall_warning(std::optional<std::uint64_t> heartbeat_ms, std::uint64_t now_ms,
                                              std::uint64_t registry_pump_period_ms);

// ---- The remote node check ----------------------------------------------------------------

// Asks this node's daemon to dial each node without waiting for any dial: the
// one place the subnet status reaches toward another node. A node that
// answers holds a connection from then on, which the next status shows.
void remote_nodes_dial_submit(const std::filesystem::path& home, const std::vector<std::string>& nodes);
using NodeDialSubmit = std::function<void(const std::vector<std::string>& nodes)>;

// ---- The command --------------------------------------------------------------------------

struct SubnetStatusOptions {
    std::optional<std::string> name;
    bool nodes = false;
    bool hints = false;
    bool json = false;
};

// Gathers, prints and, under --nodes with a daemon running, hands the nodes
// nothing vouches for to `dial_submit`; the exit code.
int subnet_status_in(const std::filesystem::path& home, const SubnetStatusOptions& options,
                     const NodeDialSubmit& dial_submit);
int subnet_status_command(const SubnetStatusOptions& options);

}  // namespace vyn::cli
