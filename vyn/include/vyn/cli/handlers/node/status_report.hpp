// The pieces of `vyn node status`: the facts one run gathers (the four broker
// replies and the files the daemon, the peer pump and the project index
// writer keep), the line builders of the text report, the `--json` record,
// and the per-subnet rows that `vyn subnet status` shares. Everything here
// reads; nothing creates a file, not even the node key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/groups/status_view.hpp"
#include "vyn/msg/roster.hpp"
#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/policy/access/access_records.hpp"
#include "vyn/store/project/index_writer_stats.hpp"
#include "vyn/store/pumphealth/pump_health.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::cli {

// ---- Small pieces ---------------------------------------------------------------------

// The pid file's text trimmed and read as an unsigned 32-bit decimal; none otherwise.
std::optional<std::uint32_t> daemon_pid(const std::optional<std::string>& text);
// The version differs from this program's (an absent one differs too).
bool image_is_stale(const std::optional<std::string>& version);
// "never" without a time, else "<s>s ago" (a time in the future counts as now).
std::string format_ago(std::optional<std::uint64_t> at_ms, std::uint64_t now_ms);
// "idle", "healthy", "connecting", "degraded", "degraded-partial", "peers-absent".
std::string peer_health_word(const store::PumpHealth& health);
// The reachability line without a line break; none for an idle pump or no record.
std::optional<std::string> peer_reachability_line(const std::optional<store::PumpHealth>& health,
                                                  std::uint64_t now_ms);
// Three registry pump periods, saturating.
std::uint64_t stall_window_ms(std::uint64_t registry_pump_period_ms);

// ---- Subnet rows ----------------------------------------------------------------------

struct PendingMode {
    store::AccessMode mode = store::AccessMode::Open;
    std::uint64_t seen_ms = 0;
    bool operator==(const PendingMode&) const = default;
};

struct SubnetRow {
    std::string name;
    std::optional<std::string> captured_text;  // this node's captured posture, worded
    std::uint64_t node_count = 1;
    std::uint64_t endpoint_count = 0;
    std::optional<store::AccessMode> declared;
    std::optional<PendingMode> pending;
    bool operator==(const SubnetRow&) const = default;
};

// The captured posture of the subnet in the access store, worded; none when
// nothing is captured.
std::optional<std::string> captured_mode_text(const policy::access::AccessStore& access, std::string_view subnet);
// Nodes: this node (when known), the subnet's roster members and the nodes of
// its registry instances, counted once each and never fewer than one;
// endpoints: the endpoint ids of the subnet's registry.
SubnetRow subnet_row_of(const store::SubnetRecord& record, const policy::access::AccessStore& access,
                        const net::registry::RosterSnapshot& snapshot, const store::RosterStore& roster,
                        const std::optional<std::string>& own_id);
// One row per record in store order; only `only`'s record when it is given.
std::vector<SubnetRow> subnet_rows_build(const store::SubnetStore& subnets,
                                         const policy::access::AccessStore& access,
                                         const net::registry::RosterSnapshot& snapshot,
                                         const store::RosterStore& roster,
                                         const std::optional<std::string>& own_id,
                                         const std::optional<std::string>& only = std::nullopt);

// ---- Reading the home without writing it ----------------------------------------------

// This node's id from its key file; none when there is no readable key.
std::optional<std::string> own_node_id(const std::filesystem::path& home);
// "access.json" as it is; the empty store when it is missing or unreadable
// (never minted here).
policy::access::AccessStore access_store_peek(const std::filesystem::path& home);
// "pump-health.json" beside the heartbeat; none when missing or damaged.
std::optional<store::PumpHealth> pump_health_peek(const std::filesystem::path& home);

// ---- The report -----------------------------------------------------------------------

struct ManagedBy {
    bool installed = false;
    std::string kind;
    bool active = false;
    std::optional<std::string> note;  // only when no service is installed
};

struct NodeStatusFacts {
    std::optional<wire::BrokerImageReply> broker_image;
    std::optional<wire::NetStatusReply> net_status;
    std::optional<wire::StallEvictsReply> stall_evicts;
    std::optional<wire::CoordinatorImageReply> coordinator_image;
    std::optional<std::uint32_t> file_pid;
    std::optional<std::uint64_t> heartbeat_ms;
    std::uint64_t registry_pump_period_ms = 30'000;
    std::optional<store::PumpHealth> health;
    std::optional<store::IndexWriterStats> index_stats;
    ManagedBy managed;
    std::vector<SubnetRow> subnets;
    std::vector<msg::LocalRosterRow> local;
    std::uint64_t now_ms = 0;
    // The node key file, while the daemon runs without the network and the
    // file is there but cannot be read: the daemon then never brings the
    // network up (it does not retry), and the status says so.
    std::optional<std::filesystem::path> node_key_unreadable;
    // No socket answered, yet a daemon holds the home's single-instance guard:
    // it runs, with every connection taken.
    std::optional<std::string> busy;
    // While the daemon runs without a docs listener: why, as it says.
    std::optional<std::string> docs_unavailable;
    // No socket answered, and the daemon that holds the guard was asked to
    // stop: it is on its way out, not busy.
    std::optional<std::string> stopping;

    bool running() const;
    bool net_up() const;  // only meaningful while running
    std::optional<std::uint32_t> pid() const;
};

// Line builders; those named in the report as ending in a line break do.
std::string daemon_state_lines(bool running, std::optional<std::uint32_t> pid, std::optional<std::uint32_t> file_pid);
std::string pump_heartbeat_lines(bool net_up, std::optional<std::uint64_t> last_tick_ms, std::uint64_t now_ms,
                                 std::uint64_t threshold_ms);
std::string node_key_unreadable_lines(const std::filesystem::path& key_file);
std::string coordinator_image_line(const std::optional<std::string>& reported, std::string_view installed);
std::string broker_image_line(const std::optional<std::string>& reported, std::string_view installed);
std::optional<std::string> broker_image_advisory(const std::optional<std::string>& reported,
                                                 std::string_view installed);
std::optional<std::string> stall_evicts_line(const std::optional<wire::StallEvictsReply>& reply);
std::optional<std::string> self_address_line(const std::optional<wire::NetStatusReply>& reply);
// Said while every bootstrap node of the lookup table leaves this machine
// unanswered: its subnets' joiners then find no member through it.
std::optional<std::string> lookup_silence_line(const std::optional<wire::NetStatusReply>& reply);
// Each connected peer node and its path ("direct" or "relayed"), by node id.
std::vector<std::pair<std::string, std::string>> peer_paths_of(const wire::NetStatusReply& reply);
// The pump's health as the daemon stands now: a peer that said goodbye as it
// stopped is no longer counted connected, though the pump hears of it only
// at its next pass.
void health_drop_departed(std::optional<store::PumpHealth>& health, const wire::NetStatusReply& reply);
// The relay's state and one line per connected peer node with its path;
// nothing without the network.
std::string peer_path_lines(const std::optional<wire::NetStatusReply>& reply);
std::optional<std::string> project_index_line(const std::optional<store::IndexWriterStats>& stats);
std::string managed_by_line(const ManagedBy& managed);
// "docs: <why>" when the running daemon has no docs listener; empty otherwise.
std::string docs_listener_line(const std::optional<std::string>& unavailable);
std::string node_subnet_lines(const std::vector<SubnetRow>& rows);
std::string local_endpoint_lines(const std::vector<msg::LocalRosterRow>& rows);

std::string node_status_text(const NodeStatusFacts& facts);
DaemonStatusJson node_status_json(const NodeStatusFacts& facts);

// The service that manages the daemon: no `systemctl` run at all unless a
// unit file of the daemon lies in a user unit directory, then exactly one.
ManagedBy managed_by_probe();

// Gathers every fact: one broker connection with a two-second bound per request.
NodeStatusFacts node_status_gather(const std::filesystem::path& home);

// The command: the text report (exit 0) or the JSON view (the printer's code).
int node_status_command(bool json);

}  // namespace vyn::cli
