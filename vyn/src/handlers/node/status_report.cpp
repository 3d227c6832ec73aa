// `vyn node status`: what the daemon answers, what its files say, and what
// this node hosts. The report never starts a daemon and never writes: a
// daemon that does not answer is simply not running.
#include "vyn/cli/handlers/node/status_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/core/json_view.hpp"
#include "vyn/daemon/daemon_config.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/daemon_run.hpp"
#include "vyn/daemon/serve_client.hpp"
#include "vyn/daemon/service_control.hpp"
#include "vyn/policy/access/access_roster.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/proto/version.hpp"
#include "vyn/runtime/manifest/core_version.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/unusable_note.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli {

namespace {

constexpr auto node_status_request_bound = std::chrono::milliseconds(2000);
constexpr std::string_view resident_layer_floor = "0.68.0";

std::string_view trim_blank(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

std::string padded_right(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t chars = static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

std::string seconds_since(std::optional<std::uint64_t> since_ms, std::uint64_t now_ms) {
    if (!since_ms) return "?";
    return fmt::format("{}s", (now_ms > *since_ms ? now_ms - *since_ms : 0) / 1000);
}

// A home file the status reads as it stands; one that is there but cannot be
// read is shown as absent, and said so once (a FIFO, a file past its bound).
std::optional<std::string> file_text(const std::filesystem::path& path) {
    auto text = store::read_document(path);
    if (text) return std::move(*text);
    if (text.error() != std::errc::no_such_file_or_directory && text.error() != std::errc::not_a_directory)
        store::note_unusable_once(path, fmt::format("STATUS_FILE_UNUSABLE: cannot read {}: {} — shown as absent",
                                                    path.string(), store::IoError::system(text.error()).text()));
    return std::nullopt;
}

}  // namespace

// ---- Small pieces ---------------------------------------------------------------------

std::optional<std::uint32_t> daemon_pid(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view digits = trim_blank(*text);
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

bool image_is_stale(const std::optional<std::string>& version) {
    return !version || *version != proto::product_version;
}

std::string format_ago(std::optional<std::uint64_t> at_ms, std::uint64_t now_ms) {
    if (!at_ms) return "never";
    return fmt::format("{}s ago", (now_ms > *at_ms ? now_ms - *at_ms : 0) / 1000);
}

std::string peer_health_word(const store::PumpHealth& health) {
    return std::string(store::reachability_word(store::pump_health_verdict(health).kind));
}

std::optional<std::string> peer_reachability_line(const std::optional<store::PumpHealth>& health,
                                                  std::uint64_t now_ms) {
    if (!health) return std::nullopt;
    const auto& h = *health;
    const auto verdict = store::pump_health_verdict(h);
    const std::size_t failing = h.failing.size();
    const std::size_t targets = h.targets.size();
    const std::uint64_t total = std::max<std::uint64_t>(h.peers_total, targets);
    switch (verdict.kind) {
        case store::Reachability::Idle:
            return std::nullopt;
        case store::Reachability::PeersAbsent:
            return fmt::format(
                "peer reachability: peers unreachable: {} of {} peers' nodes are offline in the registry, for {} "
                "(stage: {}); {}/{} connected; last successful dial: {}; last admitted registry update: {}",
                failing, targets, seconds_since(h.any_fail_since_ms, now_ms), verdict.stage, h.live_peers, total,
                format_ago(h.last_dial_ok_ms, now_ms), format_ago(h.last_registry_admit_ms, now_ms));
        case store::Reachability::Degraded:
            return fmt::format(
                "peer reachability: DEGRADED — all {}/{} peers failing for {} (stage: {}); last successful dial: {}; "
                "last admitted registry update: {}",
                failing, targets, seconds_since(h.all_fail_since_ms, now_ms), verdict.stage,
                format_ago(h.last_dial_ok_ms, now_ms), format_ago(h.last_registry_admit_ms, now_ms));
        case store::Reachability::Connecting:
            return fmt::format("peer reachability: connecting (0/{} peers up yet)", targets);
        case store::Reachability::Healthy:
            return fmt::format("peer reachability: healthy ({}/{} peers connected; last successful dial {})",
                               h.live_peers, total, format_ago(h.last_dial_ok_ms, now_ms));
        case store::Reachability::DegradedPartial:
            break;
    }
    return fmt::format(
        "peer reachability: DEGRADED (partial) — {} of {} peers unreachable for {} (stage: {}); {}/{} connected; "
        "last successful dial: {}; last admitted registry update: {}",
        failing, targets, seconds_since(h.any_fail_since_ms, now_ms), verdict.stage, h.live_peers, total,
        format_ago(h.last_dial_ok_ms, now_ms), format_ago(h.last_registry_admit_ms, now_ms));
}

std::uint64_t stall_window_ms(std::uint64_t period_ms) {
    return period_ms > UINT64_MAX / 3 ? UINT64_MAX : period_ms * 3;
}

// ---- Subnet rows ----------------------------------------------------------------------

std::optional<std::string> captured_mode_text(const policy::access::AccessStore& access, std::string_view subnet) {
    for (const auto& captured : access.captured_subnets)
        if (captured.subnet == subnet) return policy::access::modes_summary(captured.modes);
    return std::nullopt;
}

SubnetRow subnet_row_of(const store::SubnetRecord& record, const policy::access::AccessStore& access,
                        const net::registry::RosterSnapshot& snapshot, const store::RosterStore& roster,
                        const std::optional<std::string>& own_id) {
    SubnetRow row;
    row.name = record.name;
    row.captured_text = captured_mode_text(access, record.name);
    row.declared = record.mode;
    if (record.declared_seen) row.pending = PendingMode{record.declared_seen->mode, record.declared_seen->seen_ms};
    std::set<std::string_view> nodes;
    if (own_id && !own_id->empty()) nodes.insert(*own_id);
    for (const auto* member : store::roster_members_of_subnet(roster, record.name)) nodes.insert(member->pubkey_hex);
    if (auto it = snapshot.find(record.name); it != snapshot.end()) {
        row.endpoint_count = it->second.by_id.size();
        for (const auto& [id, instances] : it->second.by_id)
            for (const auto& instance : instances) nodes.insert(instance.node);
    }
    row.node_count = std::max<std::uint64_t>(nodes.size(), 1);
    return row;
}

std::vector<SubnetRow> subnet_rows_build(const store::SubnetStore& subnets,
                                         const policy::access::AccessStore& access,
                                         const net::registry::RosterSnapshot& snapshot,
                                         const store::RosterStore& roster,
                                         const std::optional<std::string>& own_id,
                                         const std::optional<std::string>& only) {
    std::vector<SubnetRow> rows;
    for (const auto& record : subnets.subnets) {
        if (only && record.name != *only) continue;
        rows.push_back(subnet_row_of(record, access, snapshot, roster, own_id));
    }
    return rows;
}

// ---- Reading the home -----------------------------------------------------------------

std::optional<std::string> own_node_id(const std::filesystem::path& home) {
    const auto path = store::node_key_path_in(home);
    auto key = store::node_key_read_at(path);
    if (key) return proto::public_key_hex(key->public_key());
    if (auto kind = sys::entry_kind(path, false); kind && *kind != sys::EntryKind::Missing) {
        auto opened = sys::open_read(path);
        store::note_unusable_once(
            path, fmt::format("STATUS_FILE_UNUSABLE: cannot read {}: {} — this node's id is not shown", path.string(),
                              opened ? std::string("not a node key") : store::IoError::system(opened.error()).text()));
    }
    return std::nullopt;
}

policy::access::AccessStore access_store_peek(const std::filesystem::path& home) {
    auto text = file_text(store::access_path_in(home));
    if (!text) return policy::access::access_store_default();
    auto parsed = policy::access::access_store_parse(*text);
    if (!parsed) return policy::access::access_store_default();
    return std::move(*parsed);
}

std::optional<store::PumpHealth> pump_health_peek(const std::filesystem::path& home) {
    auto text = file_text(store::pump_health_path(daemon::pump_heartbeat_path_in(home)));
    if (!text) return std::nullopt;
    return store::pump_health_parse(*text);
}

// ---- The report -----------------------------------------------------------------------

bool NodeStatusFacts::running() const {
    return broker_image || net_status || stall_evicts || coordinator_image;
}

bool NodeStatusFacts::net_up() const {
    return net_status && net_status->enabled;
}

std::optional<std::uint32_t> NodeStatusFacts::pid() const {
    if (!broker_image) return std::nullopt;
    return broker_image->supervisor_pid;
}

std::string daemon_state_lines(bool running, std::optional<std::uint32_t> pid, std::optional<std::uint32_t> file_pid) {
    std::string out;
    if (!running)
        out = "daemon: not running\n";
    else if (pid)
        out = fmt::format("daemon: running (pid {})\n", *pid);
    else
        out = "daemon: running\n";
    if (file_pid) {
        if (!pid)
            out += fmt::format("daemon.pid records {}, not verified\n", *file_pid);
        else if (*pid != *file_pid)
            out += fmt::format("recorded pid {} is stale (daemon.pid)\n", *file_pid);
    }
    return out;
}

std::string pump_heartbeat_lines(bool net_up, std::optional<std::uint64_t> last_tick_ms, std::uint64_t now_ms,
                                 std::uint64_t threshold_ms) {
    if (!net_up)
        return "connection: no connection — net endpoint not bound (retrying in background)\n"
               "peer pump: waiting on network\n";
    if (!last_tick_ms) return "peer pump: no heartbeat recorded\n";
    const std::uint64_t age = now_ms > *last_tick_ms ? now_ms - *last_tick_ms : 0;
    if (age > threshold_ms)
        return fmt::format(
            "peer pump: STALLED (last tick {}s ago — advertising/connecting is not running; restart the daemon)\n",
            age / 1000);
    return fmt::format("peer pump: live (last tick {}s ago)\n", age / 1000);
}

std::string node_key_unreadable_lines(const std::filesystem::path& key_file) {
    return fmt::format(
        "connection: no connection — the node key {} cannot be read, so the daemon runs without the network and "
        "does not retry (restore the file, then `vyn node restart`)\n"
        "peer pump: not running (no network)\n",
        key_file.string());
}

std::string coordinator_image_line(const std::optional<std::string>& reported, std::string_view installed) {
    if (!reported)
        return "coordinator image: not reported (the running coordinator predates version reporting, or has not "
               "reported yet).";
    if (*reported == installed) return fmt::format("coordinator image: {} (matches installed)", *reported);
    return fmt::format(
        "coordinator image: {0} (running) — installed is {1}; daemon-coordinated features run {0} until the "
        "coordinator cycles. Load {1} with `vyn node refresh` (hosted terminals and connections keep running).",
        *reported, installed);
}

std::optional<std::string> broker_image_advisory(const std::optional<std::string>& reported,
                                                 std::string_view installed) {
    if (!reported) return std::nullopt;
    if (!runtime::manifest::version_at_least(installed, resident_layer_floor) ||
        runtime::manifest::version_at_least(*reported, resident_layer_floor))
        return std::nullopt;
    return "Node-prefixed docs URLs and serve controls are unavailable on the resident network layer. Loading those "
           "routes requires a full daemon restart, which stops hosted sessions; `vyn node refresh` does not replace "
           "the network layer.";
}

std::string broker_image_line(const std::optional<std::string>& reported, std::string_view installed) {
    std::string out;
    if (!reported)
        out = "broker image: not reported (the running daemon predates version reporting, or could not be queried).";
    else if (*reported == installed)
        out = fmt::format("broker image: {} (matches installed)", *reported);
    else
        out = fmt::format(
            "broker image: {0} (running) — installed is {1}; the network layer keeps running {0} for the life of "
            "this daemon.",
            *reported, installed);
    if (auto advisory = broker_image_advisory(reported, installed)) out += "\n" + *advisory;
    return out;
}

std::optional<std::string> stall_evicts_line(const std::optional<wire::StallEvictsReply>& reply) {
    if (!reply) return std::nullopt;
    if (reply->count == 0) return "brain subscribers: healthy (none stall-evicted)";
    const std::string last = reply->last_ms != 0 ? fmt::format(" (last at {} epoch-ms)", reply->last_ms) : "";
    return fmt::format(
        "brain subscribers: {} stall-evicted since boot{} — a controller was detached because its brain connection "
        "stopped draining (suspended or wedged); control was released so reattach/take could proceed",
        reply->count, last);
}

namespace {

struct AddrView {
    std::optional<std::string> relay;
    std::size_t direct = 0;
};

AddrView addr_view(const proto::Json& addr) {
    AddrView view;
    auto parsed = proto::endpoint_addr_from_json(addr);
    if (!parsed) return view;
    if (!parsed->relays.empty()) view.relay = parsed->relays.front();
    view.direct = parsed->addrs.size();
    return view;
}

bool has_addr(const std::optional<wire::NetStatusReply>& reply) {
    return reply && !reply->addr.is_null();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> peer_paths_of(const wire::NetStatusReply& reply) {
    // A node may hold more than one connection: it counts as direct while any is.
    std::map<std::string, std::string> by_node;
    if (!reply.peers || !reply.peers->is_array()) return {};
    for (const auto& p : *reply.peers) {
        if (!p.is_object() || !p.contains("node") || !p.contains("path") || !p["node"].is_string() ||
            !p["path"].is_string())
            continue;
        auto [it, fresh] = by_node.try_emplace(p["node"].get<std::string>(), p["path"].get<std::string>());
        if (!fresh && p["path"].get<std::string>() == "direct") it->second = "direct";
    }
    return {by_node.begin(), by_node.end()};
}

void health_drop_departed(std::optional<store::PumpHealth>& health, const wire::NetStatusReply& reply) {
    if (!health || !reply.departed) return;
    std::set<std::string> connected = health->connected;
    for (const auto& node : *reply.departed) connected.erase(node);
    // A node that connected again since is in the daemon's peers, not among the departed.
    if (connected.size() != health->connected.size()) store::health_set_connected(*health, connected);
}

std::string peer_path_lines(const std::optional<wire::NetStatusReply>& reply) {
    if (!reply) return {};
    std::string out;
    if (reply->relay && *reply->relay != "none") out += fmt::format("relay: {}\n", *reply->relay);
    const auto paths = peer_paths_of(*reply);
    if (paths.empty()) return out;
    out += "peer connections:\n";
    const bool relay_down = reply->relay && !reply->relay->starts_with("relayed at");
    for (const auto& [node, path] : paths)
        out += fmt::format("  {}  {}{}\n", node, path,
                           path == "relayed" && relay_down ? " (relay unavailable: " + *reply->relay + ")" : "");
    return out;
}

std::optional<std::string> self_address_line(const std::optional<wire::NetStatusReply>& reply) {
    if (!has_addr(reply)) return std::nullopt;
    const AddrView view = addr_view(reply->addr);
    // A relay that is configured but held by no allocation now is not the
    // same as none at all: the state says what it is doing.
    std::string relay = "no relay (direct paths only)";
    if (view.relay)
        relay = fmt::format("home relay {}", *view.relay);
    else if (reply->relay && *reply->relay != "none")
        relay = fmt::format("no relay right now ({})", *reply->relay);
    return fmt::format("this node's address: {}; {} direct path(s) advertised", relay, view.direct);
}

std::optional<std::string> lookup_silence_line(const std::optional<wire::NetStatusReply>& reply) {
    if (!reply || !reply->lookup_silent_secs) return std::nullopt;
    return fmt::format("lookup table: its bootstrap nodes have not answered this machine for {}s (down, out of "
                       "reach, or holding its address off: a table node stops answering an address that sent it 50 "
                       "packets within 10 s, for five minutes); joiners of its subnets on other networks may find "
                       "no member through it meanwhile",
                       *reply->lookup_silent_secs);
}

std::optional<std::string> project_index_line(const std::optional<store::IndexWriterStats>& stats) {
    if (!stats) return std::nullopt;
    const auto& s = *stats;
    std::string state;
    if (s.last_error)
        state = fmt::format("last cycle FAILED ({}) — serving last-known-good", *s.last_error);
    else if (s.pending_refresh)
        state = "refresh pending";
    else
        state = "fresh";
    const std::string generated =
        s.generated_ms == 0 ? std::string("never generated") : fmt::format("generated at {} epoch-ms", s.generated_ms);
    return fmt::format(
        "project index: {} — {}, {} endpoint(s) / {} project(s), last cycle {}ms ({} branch enum, {} tree scan(s), {} "
        "derivation(s)), {} stale read(s), {} repair(s)",
        state, generated, s.endpoints, s.projects, s.last_duration_ms, s.last_cycle.branch_enumerations,
        s.last_cycle.tree_scans, s.last_cycle.derivations, s.stale_reads, s.repairs);
}

std::string managed_by_line(const ManagedBy& managed) {
    if (managed.installed)
        return fmt::format("managed-by: {} ({})\n", managed.kind, managed.active ? "active" : "inactive");
    if (!managed.note) return "managed-by: manual (no registered service)\n";
    return fmt::format("managed-by: manual — {}\n", *managed.note);
}

std::string docs_listener_line(const std::optional<std::string>& unavailable) {
    if (!unavailable) return {};
    return fmt::format("docs: {}\n", *unavailable);
}

std::string node_subnet_lines(const std::vector<SubnetRow>& rows) {
    if (rows.empty()) return "subnets: (none — this node is standalone)\n";
    std::string out = "subnets:\n";
    for (const auto& row : rows)
        out += fmt::format("  {}  nodes={} endpoints={}\n", row.name, row.node_count, row.endpoint_count);
    return out;
}

std::string local_endpoint_lines(const std::vector<msg::LocalRosterRow>& rows) {
    if (rows.empty()) return "local endpoints: (none)\n";
    std::string out = "local endpoints:\n";
    for (const auto& row : rows)
        out += fmt::format("  {} {} ready={} alive={}\n", padded_right(row.id, 28), padded_right(row.state, 14),
                           row.ready, row.online);
    return out;
}

std::string node_status_text(const NodeStatusFacts& facts) {
    const bool running = facts.running();
    std::string out = facts.busy && !running       ? "daemon: running but busy — " + *facts.busy + "\n"
                      : facts.stopping && !running ? "daemon: stopping — " + *facts.stopping + "\n"
                                                   : daemon_state_lines(running, facts.pid(), facts.file_pid);
    if (running) {
        out += facts.node_key_unreadable && !facts.net_up()
                   ? node_key_unreadable_lines(*facts.node_key_unreadable)
                   : pump_heartbeat_lines(facts.net_up(), facts.heartbeat_ms, facts.now_ms,
                                          stall_window_ms(facts.registry_pump_period_ms));
        const auto coordinator = facts.coordinator_image ? facts.coordinator_image->version : std::nullopt;
        out += coordinator_image_line(coordinator, proto::product_version) + "\n";
        const auto broker = facts.broker_image ? std::optional<std::string>(facts.broker_image->version) : std::nullopt;
        out += broker_image_line(broker, proto::product_version) + "\n";
        for (const auto& line :
             {stall_evicts_line(facts.stall_evicts), self_address_line(facts.net_status),
              lookup_silence_line(facts.net_status),
              peer_reachability_line(facts.health, facts.now_ms), project_index_line(facts.index_stats)})
            if (line) out += *line + "\n";
        out += peer_path_lines(facts.net_status);
        out += docs_listener_line(facts.docs_unavailable);
    }
    out += managed_by_line(facts.managed);
    out += node_subnet_lines(facts.subnets);
    out += local_endpoint_lines(facts.local);
    return out;
}

DaemonStatusJson node_status_json(const NodeStatusFacts& facts) {
    DaemonStatusJson view;
    view.running = facts.running();
    if (auto pid = facts.pid()) view.pid = std::to_string(*pid);
    if (view.running) {
        view.net_up = facts.net_up();
        view.pump_heartbeat_ms = facts.heartbeat_ms;
    }
    if (facts.managed.installed) {
        view.managed_by = facts.managed.kind;
        view.managed_active = facts.managed.active;
    }
    for (const auto& row : facts.subnets) view.subnets.push_back({row.name, row.node_count, row.endpoint_count});
    for (const auto& row : facts.local)
        view.local_endpoints.push_back(json_view_document(
            LocalPerchJson{row.id, row.state, row.address, row.ready, row.online, row.unbound, {}, {}, {}, {}, {}, {},
                           {}}));
    if (view.running && facts.broker_image) {
        view.broker_image = facts.broker_image->version;
        view.broker_stale = image_is_stale(facts.broker_image->version);
    }
    if (view.running && facts.coordinator_image && facts.coordinator_image->version) {
        view.coordinator_image = facts.coordinator_image->version;
        view.coordinator_stale = image_is_stale(facts.coordinator_image->version);
    }
    if (facts.stall_evicts) {
        view.stall_evict_count = facts.stall_evicts->count;
        view.stall_evict_last_ms = facts.stall_evicts->last_ms;
    }
    if (facts.index_stats) view.project_index = JsonDoc::parse(store::writer_stats_text(*facts.index_stats));
    if (facts.health) {
        view.peer_health = JsonDoc::parse(store::pump_health_text(*facts.health));
        view.peer_health_verdict = peer_health_word(*facts.health);
    }
    if (has_addr(facts.net_status)) {
        view.self_addr = facts.net_status->addr;
        view.home_relay = addr_view(facts.net_status->addr).relay;
    }
    if (facts.net_status) {
        view.node_id_hex = facts.net_status->node_id_hex;
        JsonDoc paths = JsonDoc::array();
        for (const auto& [node, path] : peer_paths_of(*facts.net_status)) paths.push_back({{"node", node}, {"path", path}});
        view.peer_paths = std::move(paths);
        view.relay_state = facts.net_status->relay;
    }
    return view;
}

namespace {

// Only the daemon's own word that it has no listener counts: a slow answer is
// no news about the docs.
std::optional<std::string> docs_listener_gap(const std::filesystem::path& home) {
    auto answer = daemon::serve_request_call(daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Seed),
                                             daemon::serve_op::DocsStatus{}, node_status_request_bound);
    if (!answer) return std::nullopt;
    const auto* status = std::get_if<daemon::serve_outcome::DocsStatus>(&*answer);
    if (!status || (status->port && *status->port != 0)) return std::nullopt;
    if (status->error) return fmt::format("{} \u2014 {}", daemon::docs_listener_unavailable_text, *status->error);
    return std::string(daemon::docs_listener_unavailable_text);
}

// The user unit directories systemd searches, the user's own first.
std::vector<std::filesystem::path> user_unit_dirs() {
    std::vector<std::filesystem::path> dirs;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (config && *config)
        dirs.emplace_back(std::filesystem::path(config) / "systemd" / "user");
    else if (home && *home)
        dirs.emplace_back(std::filesystem::path(home) / ".config" / "systemd" / "user");
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data)
        dirs.emplace_back(std::filesystem::path(data) / "systemd" / "user");
    else if (home && *home)
        dirs.emplace_back(std::filesystem::path(home) / ".local" / "share" / "systemd" / "user");
    for (const char* fixed : {"/etc/systemd/user", "/usr/local/lib/systemd/user", "/usr/lib/systemd/user",
                              "/lib/systemd/user"})
        dirs.emplace_back(fixed);
    return dirs;
}

}  // namespace

ManagedBy managed_by_probe() {
    ManagedBy managed;
    std::optional<std::filesystem::path> unit;
    for (const auto& dir : user_unit_dirs()) {
        std::error_code ec;
        auto candidate = dir / daemon::daemon_unit_name;
        if (std::filesystem::exists(candidate, ec)) {
            unit = candidate;
            break;
        }
    }
    if (!unit) return managed;
    auto run = sys::run_captured("systemctl", {"--user", "show", std::string(daemon::daemon_unit_name),
                                               "--property=LoadState", "--property=ActiveState",
                                               "--property=UnitFileState"});
    if (!run || run->exit_code != 0) return managed;
    std::string load, active, file_state;
    std::string_view rest = run->out;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        const std::string_view line = trim_blank(rest.substr(0, eol));
        if (const auto eq = line.find('='); eq != std::string_view::npos) {
            const auto key = line.substr(0, eq);
            const std::string value(line.substr(eq + 1));
            if (key == "LoadState") load = value;
            if (key == "ActiveState") active = value;
            if (key == "UnitFileState") file_state = value;
        }
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 1);
    }
    managed.kind = "systemd";
    managed.installed = load == "loaded";
    managed.active = active == "active";
    if (!managed.installed && file_state == "enabled") {
        std::optional<std::string> action;
        if (auto text = file_text(*unit)) action = daemon::logon_task_action_from_unit(*text);
        managed.note = daemon::logon_task_note(action);
    }
    return managed;
}

// Everything of the node's status but its endpoints' rows.
static void node_status_gather_rest(const std::filesystem::path& home, NodeStatusFacts& facts);

NodeStatusFacts node_status_gather(const std::filesystem::path& home) {
    NodeStatusFacts facts;
    facts.now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
    // The daemon's answers and the node's files are taken while helper
    // threads read a large endpoint root's records, else after the walk.
    bool gathered = false;
    auto gather = [&] {
        node_status_gather_rest(home, facts);
        gathered = true;
    };
    auto scan = msg::roster_scan_in(store::endpoint_root_dir_in(home), gather);
    if (!gathered) gather();
    facts.local = std::move(scan.rows);
    return facts;
}

static void node_status_gather_rest(const std::filesystem::path& home, NodeStatusFacts& facts) {
    auto client = wire::broker_connect_with_reader(daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Broker),
                                                   facts.now_ms, node_status_request_bound,
                                                   !proto::tunable_on("VYN_PUMP_TRACE"));
    if (client) {
        if (auto r = wire::broker_image(*client); r && *r) facts.broker_image = std::move(**r);
        if (auto r = wire::broker_net_status(*client)) facts.net_status = std::move(*r);
        if (auto r = wire::broker_stall_evicts(*client); r && *r) facts.stall_evicts = **r;
        if (auto r = wire::broker_coordinator_image(*client); r && *r) facts.coordinator_image = std::move(**r);
    }
    facts.file_pid = daemon_pid(file_text(daemon::daemon_pid_path_in(home)));
    if (!facts.running()) {
        if (daemon::daemon_stopping_in(home))
            facts.stopping = daemon::daemon_stopping_text(home);
        else if (daemon::daemon_instance_guard_held(home))
            facts.busy = daemon::daemon_busy_text(home);
    }
    if (facts.running()) {
        if (auto tick = daemon::pump_heartbeat_read_at(daemon::pump_heartbeat_path_in(home)); tick && *tick >= 0)
            facts.heartbeat_ms = static_cast<std::uint64_t>(*tick);
    }
    if (facts.running()) facts.docs_unavailable = docs_listener_gap(home);
    facts.registry_pump_period_ms = daemon::daemon_config_read(daemon::daemon_config_path_in(home)).registry_pump_period.count();
    facts.health = pump_health_peek(home);
    if (facts.net_status) health_drop_departed(facts.health, *facts.net_status);
    facts.index_stats = store::read_writer_stats(store::stats_json_path_in(home));
    facts.managed = managed_by_probe();
    const auto own = own_node_id(home);
    if (facts.running() && !facts.net_up() && !own) {
        const auto key_file = store::node_key_path_in(home);
        if (auto kind = sys::entry_kind(key_file, false); kind && *kind != sys::EntryKind::Missing)
            facts.node_key_unreadable = key_file;
    }
    const auto roster = store::roster_store_load_at(store::roster_path_in(home));
    facts.subnets = subnet_rows_build(
        store::subnet_store_read(store::subnet_path_in(home)), access_store_peek(home),
        net::registry::roster_snapshot_read_members(store::registry_dir_in(home), roster), roster, own);
}

int node_status_command(bool json) {
    auto home = store::home_dir();
    if (!home) {
        (void)proto::emit_line(fmt::format("NODE_STATUS_FAIL: {}", home.error().text()));
        return 1;
    }
    const auto facts = node_status_gather(*home);
    if (json) return print_json_view(node_status_json(facts));
    print_stdout(node_status_text(facts));
    return 0;
}

}  // namespace vyn::cli
