// `vyn subnet status` and the bare `vyn subnet`. The daemon is asked only
// whether it answers; under --nodes also which connections it holds, and a
// node that neither the registry, recent contact nor a held connection vouches
// for is asked to be dialled in the background, so the next look finds it
// connected if it answers. Until then it shows as being dialled, or offline
// once a dial to it has gone unanswered.
#include "vyn/cli/handlers/subnet/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/cli/groups/subnet.hpp"
#include "vyn/cli/handlers/subnet/definitions.hpp"
#include "vyn/cli/handlers/subnet/probe_barrier.hpp"
#include "vyn/net/quic/endpoint.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/daemon/daemon_config.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/net/pump/pump.hpp"
#include "vyn/net/seedproof/failed_addrs.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/inbound/inbound_verdict.hpp"
#include "vyn/store/operator_stop.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli {

namespace {

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "é" is the
// bytes C3 A9; A9 masked with C0 gives 80 and is skipped, so the count is 1. This is a count of
// code points, not of terminal cells.
std::size_t subnet_char_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Pads by characters, since padding by bytes would leave columns short after any non-ASCII label.
// Text already at or over the width is returned whole, never cut.
std::string subnet_pad(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t chars = subnet_char_count(text);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

// Wall-clock time, because it is compared with times that other processes wrote to disk; a steady
// clock has no meaning across processes.
std::uint64_t subnet_now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

constexpr std::string_view no_mode_text = "(none — minted before subnet modes)";
constexpr std::string_view nothing_captured_text = "(none — chain bottoms out open)";

std::string short_key(std::string_view key) {
    // The first eight characters, not bytes: node ids are hex, but a label-less
    // node of a peer's registry could name anything.
    std::size_t end = 0, chars = 0;
    // Each round takes one lead byte and then its continuation bytes, so the cut never falls
    // inside a character. A key of fewer than eight characters comes back whole, and an empty one
    // stays empty.
    while (end < key.size() && chars < 8) {
        ++end;
        while (end < key.size() && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) ++end;
        ++chars;
    }
    return std::string(key.substr(0, end));
}

}  // namespace

// ---- Node rows --------------------------------------------------------------------------

std::vector<SubnetNodeRow> aggregate_node_rows(
    const net::registry::SubnetRegistry& registry,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& roster_pairs, std::string_view own_key,
    const std::map<std::string, std::uint64_t>& last_contact, std::uint64_t now_ms, std::uint64_t stale_after_ms) {
    // The counters come from registry instances alone: active and total are shown as
    // [active/total], while all also counts offline instances, so that "every endpoint is offline"
    // can be told from "no endpoint known".
    struct Aggregate {
        std::optional<std::string> label;
        std::uint64_t active = 0, total = 0, all = 0;
        bool online = false;
    };
    std::map<std::string, Aggregate, std::less<>> nodes;
    // The first label found wins, so the order of sources is a ranking: the roster pairs, then the
    // instances, then the registry's own labels. A node repeated in the pairs shares one entry,
    // and a pair without a label leaves the place open for a later source.
    for (const auto& [key, label] : roster_pairs) {
        auto& agg = nodes[key];
        if (!agg.label) agg.label = label;
    }
    // A node that is in the registry but not in the roster pairs gets a row here too.
    for (const auto& [id, instances] : registry.by_id) {
        for (const auto& instance : instances) {
            auto& agg = nodes[instance.node];
            if (!agg.label) agg.label = instance.node_label;
            if (instance.status == net::registry::Status::Active) ++agg.active;
            if (net::registry::instance_status_not_offline(instance.status)) {
                ++agg.total;
                agg.online = true;
            }
            ++agg.all;
        }
    }
    // Labels only decorate nodes already collected; one for an unknown node makes no row.
    for (const auto& [node, label] : registry.node_labels) {
        auto it = nodes.find(node);
        if (it != nodes.end() && !it->second.label) it->second.label = label.label;
    }
    std::vector<SubnetNodeRow> rows;
    rows.reserve(nodes.size());
    // The first test that holds decides. This node is live by definition. A node whose known
    // instances are all offline is offline, even if it was heard from a moment ago. Otherwise
    // recent contact makes it live, and anything left is unconfirmed, which includes a node with
    // instances that are not offline but no recent contact. Rows come out in key order.
    for (const auto& [key, agg] : nodes) {
        std::uint8_t liveness = node_unconfirmed;
        if (!own_key.empty() && key == own_key) {
            liveness = node_live;
        } else if (agg.all > 0 && !agg.online) {
            liveness = node_offline;
        } else if (auto seen = last_contact.find(key); seen != last_contact.end()) {
            // A contact time ahead of the clock counts as age 0; the unsigned subtraction would
            // otherwise wrap to a huge age. With a window of 60000, contact 60000 ms ago is still
            // live and 60001 is not.
            const std::uint64_t age = now_ms > seen->second ? now_ms - seen->second : 0;
            if (age <= stale_after_ms) liveness = node_live;
        }
        rows.push_back({key, agg.label, agg.active, agg.total, liveness});
    }
    return rows;
}

// The short key is added to a label only when two rows share it: "mac" alone stays "mac", while
// two of them become "mac (a1b2c3d4…)" and so on. Without a label the short key stands by itself.
std::string node_display_label(std::string_view key, const std::optional<std::string>& label, bool ambiguous) {
    if (!label) return short_key(key) + "…";
    if (ambiguous) return fmt::format("{} ({}…)", *label, short_key(key));
    return *label;
}

// Pure formatting: everything it shows is passed in, and online runs parallel to rows by index.
// The work is done in two passes, one to build the names, counts and status words and measure
// them, one to print, because each column is as wide as its widest cell.
std::string render_subnet_nodes(std::string_view subnet, const std::vector<SubnetNodeRow>& rows,
                                const std::vector<bool>& online,
                                const std::map<std::string, std::string, std::less<>>& paths,
                                const std::map<std::string, std::uint64_t>& refused,
                                const std::set<std::string, std::less<>>& dialling) {
    std::string out = fmt::format("SUBNET {}\n", subnet);
    if (rows.empty()) return out + "  (no gossip yet — pair another machine, or wait one pump cadence)\n";
    std::map<std::string, std::size_t, std::less<>> label_count;
    for (const auto& row : rows)
        if (row.label) ++label_count[*row.label];
    std::vector<std::string> names;
    // Starts at the length of "NODE", so the header fits when all names are shorter.
    std::size_t width = 4;
    for (const auto& row : rows) {
        const bool ambiguous = row.label && label_count[*row.label] > 1;
        names.push_back(node_display_label(row.node, row.label, ambiguous));
        width = std::max(width, subnet_char_count(names.back()));
    }
    // The PATH column appears only if at least one row of this subnet has a path; rows without one
    // then show "-".
    const bool show_paths =
        std::any_of(rows.begin(), rows.end(), [&](const SubnetNodeRow& r) { return paths.contains(r.node); });
    std::vector<std::string> counts;
    std::size_t counts_width = 9;  // "ENDPOINTS"
    for (const auto& row : rows) {
        counts.push_back(fmt::format("[{}/{}]", row.active, row.total));
        counts_width = std::max(counts_width, counts.back().size());
    }
    // The widest word sets the column: "dialling" only while one shows it.
    auto word_of = [&](std::size_t i) -> std::string_view {
        // A refusal outranks everything, even a held connection. Online comes before dialling, so
        // a node that is redialled in the background while it counts as live still reads "online".
        if (refused.contains(rows[i].node)) return "refused";
        if (i < online.size() && online[i]) return "online";
        return dialling.contains(rows[i].node) ? "dialling" : "offline";
    };
    // "refused" and "offline" are 7 long, so the column is 7 wide until a "dialling" makes it 8.
    std::size_t status_width = 7;
    for (std::size_t i = 0; i < rows.size(); ++i) status_width = std::max(status_width, word_of(i).size());
    // STATUS is padded by two more than the cells because those two stand for the gap which the
    // row format writes after the status word.
    out += "  " + subnet_pad("NODE", width) + "  " + subnet_pad("STATUS", status_width + 2) +
           (show_paths ? subnet_pad("ENDPOINTS", counts_width) + "  PATH" : "ENDPOINTS") + "\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out += fmt::format("  {}  {}  ", subnet_pad(names[i], width), subnet_pad(word_of(i), status_width));
        if (!show_paths) {
            out += counts[i] + "\n";
            continue;
        }
        const auto path = paths.find(rows[i].node);
        out += subnet_pad(counts[i], counts_width) + "  " + (path != paths.end() ? path->second : "-") + "\n";
    }
    return out;
}

// The operator's stop matters only while the daemon is down, so daemon_running is tested first.
// The two texts for a stopped daemon differ because the advice does: after an operator stop,
// running some other command will not bring it back.
std::string standalone_note(bool daemon_running, bool operator_stopped) {
    if (daemon_running)
        return "No subnets registered — this node is standalone.\n"
               "Local messaging works on this node; a subnet links your machines into one fabric.\n";
    // After `vyn node stop` no command starts it by itself.
    if (operator_stopped)
        return "No subnets registered — this node is standalone.\n"
               "The daemon is NOT running — it was stopped by the operator (`vyn node stop`), and "
               "nothing starts it until `vyn node start` brings it back.\n";
    return "No subnets registered — this node is standalone.\n"
           "The daemon is NOT running — nothing is served until something starts it (any vyn command auto-starts "
           "it, or `vyn node run`).\n";
}

// ---- Table, mode chain and warnings -----------------------------------------------------

SubnetModeChain subnet_mode_chain(const store::SubnetStore& subnets, const policy::access::AccessStore& access,
                                  std::string_view name) {
    SubnetModeChain chain;
    // An unknown name leaves the declared and pending modes empty, but the captured text is still
    // looked up, since it comes from the access store and not from the subnet record.
    if (const auto* record = store::subnet_store_find(subnets, name)) {
        chain.declared = record->mode;
        if (record->declared_seen)
            chain.pending = PendingMode{record->declared_seen->mode, record->declared_seen->seen_ms};
    }
    chain.captured_text = captured_mode_text(access, name);
    return chain;
}

// The declared and captured lines are always present, with a filler text when empty; the pending
// line is added only when there is a change waiting. A declared mode and a captured one may
// differ, which is why they are printed apart.
std::vector<std::string> subnet_mode_chain_lines(const SubnetModeChain& chain) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("  mode declared by subnet: {}",
                                chain.declared ? store::access_mode_word(*chain.declared) : no_mode_text));
    lines.push_back(fmt::format("  mode captured here (enforced fallback): {}",
                                chain.captured_text ? std::string_view(*chain.captured_text) : nothing_captured_text));
    if (chain.pending)
        lines.push_back(fmt::format(
            "  declared change PENDING: {} (seen at unix-ms {}; this node's posture is unchanged until the engine "
            "room adopts it via access-refresh)",
            store::access_mode_word(chain.pending->mode), chain.pending->seen_ms));
    return lines;
}

// Shows the standalone note when there are no rows and the table otherwise; the hints follow
// either one.
std::string subnet_table_text(const std::vector<SubnetRow>& rows, bool daemon_running, bool hints,
                              bool operator_stopped) {
    std::string out;
    if (rows.empty()) {
        out = standalone_note(daemon_running, operator_stopped);
    } else {
        // The starting widths are the lengths of "SUBNET" and "MODE". The two number columns are
        // fixed at 5 and 9, the lengths of their headers.
        std::size_t w1 = 6, w2 = 4;
        auto mode_text = [](const SubnetRow& row) -> std::string {
            return row.declared ? std::string(store::access_mode_word(*row.declared)) : std::string(no_mode_text);
        };
        for (const auto& row : rows) {
            w1 = std::max(w1, row.name.size());
            w2 = std::max(w2, subnet_char_count(mode_text(row)));
        }
        // The SUBNET column counts bytes; padding counts characters.
        out += subnet_pad("SUBNET", w1) + "  NODES  ENDPOINTS  " + subnet_pad("MODE", w2) + "  CAPTURED HERE\n";
        for (const auto& row : rows)
            out += fmt::format("{}  {:<5}  {:<9}  {}  {}\n", subnet_pad(row.name, w1), row.node_count,
                               row.endpoint_count, subnet_pad(mode_text(row), w2),
                               row.captured_text ? std::string_view(*row.captured_text) : nothing_captured_text);
    }
    if (hints)
        out +=
            "\n"
            "hint: `vyn subnet create <name>` mints a new subnet on this machine\n"
            "hint: `vyn subnet join <name>` pairs this machine into one (elevated)\n"
            "hint: `vyn subnet show-code [name]` shows a subnet's joining code (elevated)\n";
    return out;
}

// Nothing is returned while the daemon answers. Otherwise the reader is told that the rows are
// old, with the way to restart that fits how the daemon went down.
std::optional<std::string> daemon_down_warning(bool daemon_running, bool operator_stopped) {
    if (daemon_running) return std::nullopt;
    if (operator_stopped)
        return "warning: the vyn-core daemon is NOT running on this node — it was stopped by the operator "
               "(`vyn node stop`); these rows are last-known gossip, not live reachability; `vyn node start` "
               "brings it back.\n";
    return "warning: the vyn-core daemon is NOT running on this node — these rows are last-known gossip, not live "
           "reachability; start it with any vyn command (or `vyn node run`).\n";
}

// No heartbeat means no verdict, so a daemon that has not ticked yet raises no alarm. The allowed
// age is derived from the pump period, so a slower pump gets a wider window. Seconds are cut, not
// rounded: an age of 125900 ms reads "125s".
std::optional<std::string> pump_stall_warning(std::optional<std::uint64_t> heartbeat_ms, std::uint64_t now_ms,
                                              std::uint64_t registry_pump_period_ms) {
    if (!heartbeat_ms) return std::nullopt;
    const std::uint64_t age = now_ms > *heartbeat_ms ? now_ms - *heartbeat_ms : 0;
    if (age <= stall_window_ms(registry_pump_period_ms)) return std::nullopt;
    return fmt::format(
        "warning: peer pump STALLED ({}s since last tick) — subnet advertising/connecting is not running; restart "
        "the daemon\n",
        age / 1000);
}

// ---- The remote node check ----------------------------------------------------------------

void remote_nodes_dial_submit(const std::filesystem::path& home, const std::vector<std::string>& nodes) {
    // Best effort and silent: with no nodes or no broker it just returns, as the answer is already
    // printed by the time the status command calls it.
    if (nodes.empty()) return;
    auto client = wire::broker_connect_with_reader(daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Broker),
                                                   subnet_now_ms(), probe_budget, true);
    if (!client) return;
    // The address the pump last reached each at, else the node's key alone;
    // the file is read once for them all.
    const auto addrs = store::peer_addr_store_read(store::peer_addrs_path_in(home));
    for (const auto& node : nodes) {
        // A node with no recorded address is dialled by its key, provided its name parses as an
        // endpoint id. One that has neither is skipped and the rest go on, whereas a failed submit
        // ends the loop, so later nodes are not asked for in this look.
        std::optional<nlohmann::ordered_json> addr = store::peer_addrs_lookup(addrs, node);
        if (!addr)
            if (auto id = net::quic::node_to_endpoint_id(node)) addr = proto::endpoint_addr_to_json(*id);
        if (!addr) continue;
        // The daemon answers at once and dials on its own thread; a node that
        // answers holds a connection the next look sees.
        if (!wire::broker_net_dial_submit(*client, *addr)) return;
    }
}

// ---- The command --------------------------------------------------------------------------

namespace {

// Optional fields are set only when the row has them. The pending mode and its time come from one
// value, so they are present together or not at all.
SubnetRowJson subnet_row_json_of(const SubnetRow& row) {
    SubnetRowJson json;
    json.name = row.name;
    json.node_count = row.node_count;
    json.endpoint_count = row.endpoint_count;
    if (row.declared) json.declared_mode = std::string(store::access_mode_word(*row.declared));
    json.captured_mode = row.captured_text;
    if (row.pending) {
        json.pending_declared_mode = std::string(store::access_mode_word(row.pending->mode));
        json.pending_seen_ms = row.pending->seen_ms;
    }
    return json;
}

}  // namespace

// Gathers all state first, then renders it once as JSON or text, and hands over the dials last.
// The exit code is 1 for an unusable store and 2 for a name that is not there; an ordinary look
// gives 0 even when the daemon is down. dial_submit is a parameter so the dialling can be replaced
// by the caller.
int subnet_status_in(const std::filesystem::path& home, const SubnetStatusOptions& options,
                     const NodeDialSubmit& dial_submit) {
    // A store that is there but unusable is no standalone node: its seeds are
    // in it, and saying "no subnets" would send the user to make new ones.
    auto read = store::subnet_store_read_checked(store::subnet_path_in(home));
    if (!read) {
        (void)proto::emit_line(fmt::format("SUBNET_STORE_UNUSABLE: {}", read.error().text()));
        return 1;
    }
    const auto subnets = std::move(*read);
    const auto access = access_store_peek(home);
    if (options.name && !store::subnet_store_find(subnets, *options.name)) {
        (void)proto::emit_line(fmt::format("NO_SUCH_SUBNET:{}", *options.name));
        return 2;
    }
    const bool alive = daemon::daemon_probe_alive_in(home);
    // The stop marker is consulted only when the probe got no answer, so a running daemon is never
    // described as stopped.
    const bool stopped = !alive && store::operator_stop_standing_in(home);
    const std::uint64_t now = subnet_now_ms();
    const std::uint64_t period = daemon::daemon_config_read(daemon::daemon_config_path_in(home)).registry_pump_period.count();
    std::optional<std::string> stall, inbound_text;
    if (alive) {
        std::optional<std::uint64_t> tick;
        // A negative tick is dropped before the cast, which would turn it into an enormous time in
        // the future.
        if (auto read = daemon::pump_heartbeat_read_at(daemon::pump_heartbeat_path_in(home)); read && *read >= 0)
            tick = static_cast<std::uint64_t>(*read);
        stall = pump_stall_warning(tick, now, period);
    }
    // Read in either case because the JSON view carries it even with the daemon down; the warning
    // for the text view is made only when it is up.
    const auto inbound = store::inbound_record_read_at(store::inbound_path_in(home));
    if (alive) inbound_text = store::inbound_verdict_warning(inbound);
    const auto registry_dir = store::registry_dir_in(home);
    const auto roster = store::roster_store_load_at(store::roster_path_in(home));
    // A member that has not heard of a revocation yet still advertises the
    // revoked node's endpoints: the tombstone here settles it.
    const auto snapshot = net::registry::roster_snapshot_read_members(registry_dir, roster);
    // The members that refused this node at the proofs: shown as such, never probed.
    const auto refused = store::refused_meta_read(registry_dir);
    const auto own = own_node_id(home);
    // One row per subnet shown, already narrowed to the requested name. The JSON branch pairs
    // these rows with tables by index, so both must list the same subnets in the same order.
    const auto rows = subnet_rows_build(subnets, access, snapshot, roster, own, options.name);
    auto health = pump_health_peek(home);

    // Node tables: rows per subnet, the unconfirmed ones checked live, and the
    // path of each connection the daemon holds.
    std::vector<std::pair<std::string, std::vector<SubnetNodeRow>>> tables;
    std::vector<std::vector<bool>> online;
    std::map<std::string, std::string, std::less<>> paths;
    // The nodes that said goodbye as they stopped: offline whatever their
    // rows and last contact say, until they connect again.
    std::set<std::string, std::less<>> departed;
    // The nodes whose last dial from the daemon went unanswered: offline,
    // though this look has them dialled again.
    std::set<std::string, std::less<>> unanswered;
    std::vector<std::string> queue;  // the nodes nothing vouches for
    // Only the node view asks the broker. If the connection or the reply fails, paths, departed
    // and unanswered stay empty and the view falls back on the registry and the last contacts.
    if (options.nodes && alive)
        if (auto client = wire::broker_connect_with_reader(
                daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Broker), now, probe_budget, true))
            if (auto reply = wire::broker_net_status(*client)) {
                for (auto& [node, path] : peer_paths_of(*reply)) paths.emplace(std::move(node), std::move(path));
                if (reply->departed) departed.insert(reply->departed->begin(), reply->departed->end());
                if (reply->unanswered) unanswered.insert(reply->unanswered->begin(), reply->unanswered->end());
                health_drop_departed(health, *reply);
            }
    if (options.nodes) {
        const auto heard = store::heard_meta_read(registry_dir);
        const std::uint64_t window = stall_window_ms(period);
        std::optional<std::string> machine = sys::computer_name();
        for (const auto& record : subnets.subnets) {
            if (options.name && record.name != *options.name) continue;
            std::vector<std::pair<std::string, std::optional<std::string>>> known;
            // This node goes in first so that the machine name becomes its label, since
            // aggregate_node_rows keeps the first label it meets. If the roster lists this node as
            // well, the two entries merge into one row.
            if (own) known.emplace_back(*own, machine);
            // A revoked node's entry stays under its tombstone; it is no member to show.
            for (const auto* member : store::roster_members_of_subnet(roster, record.name))
                known.emplace_back(member->pubkey_hex,
                                   member->label.empty() ? std::nullopt : std::optional<std::string>(member->label));
            const auto it = snapshot.find(record.name);
            // Stands in for a subnet with no snapshot yet, so its roster members still get rows,
            // with counts of [0/0].
            const net::registry::SubnetRegistry empty;
            auto node_rows = aggregate_node_rows(it != snapshot.end() ? it->second : empty, known, own.value_or(""),
                                                 heard, now, window);
            for (auto& row : node_rows) {
                // A held connection is newer word than a goodbye or an unanswered dial, and this
                // node is not dialled by itself, so both keep the liveness they have.
                if (paths.contains(row.node) || (own && row.node == *own)) continue;
                if (departed.contains(row.node)) {
                    row.liveness = node_offline;
                } else if (row.liveness == node_live) {
                    // Heard from lately, yet no connection is held: that
                    // contact may be all that is left of a member gone since,
                    // so it is dialled too, and a dial unanswered since then
                    // is the newer word and the row reads as unconfirmed.
                    if (unanswered.contains(row.node)) row.liveness = node_unconfirmed;
                    // A live node without a connection is queued but keeps its state. If its last
                    // dial went unanswered, it has just been lowered to unconfirmed; with no path
                    // it then gets a false flag and is kept out of dialling, so it reads "offline"
                    // while it is tried again.
                    if (!refused.contains(row.node)) queue.push_back(row.node);
                }
            }
            for (const auto& row : node_rows)
                if (row.liveness == node_unconfirmed && !refused.contains(row.node) && !paths.contains(row.node))
                    queue.push_back(row.node);
            tables.emplace_back(record.name, std::move(node_rows));
        }
        // Settles each row as online or not, in the same order as the tables, because both
        // renderers look the flags up by position. A refusal comes first, so a node that refused
        // this one is not online even with recent contact. Only an unconfirmed row is decided by
        // whether a connection is held.
        for (const auto& [name, node_rows] : tables) {
            std::vector<bool> flags;
            for (const auto& row : node_rows) {
                if (refused.contains(row.node))
                    flags.push_back(false);
                else if (row.liveness == node_live)
                    flags.push_back(true);
                else if (row.liveness == node_offline)
                    flags.push_back(false);
                else
                    flags.push_back(paths.contains(row.node));
            }
            online.push_back(std::move(flags));
        }
        // A node in two subnets is asked for once.
        std::sort(queue.begin(), queue.end());
        // unique drops only neighbouring repeats and so needs the sort. It also folds the nodes
        // lowered from live to unconfirmed above, which both loops have queued.
        queue.erase(std::unique(queue.begin(), queue.end()), queue.end());
    }
    // What this look hands the daemon is being dialled as it shows, unless a
    // dial to it has gone unanswered already: then it is offline until it
    // connects. Without a daemon nothing dials.
    std::set<std::string, std::less<>> dialling;
    if (alive)
        for (const auto& node : queue)
            if (!unanswered.contains(node)) dialling.insert(node);

    if (options.json) {
        // Built from the same rows, flags and sets as the text view, so the two agree on each
        // node's state.
        SubnetStatusJson view;
        view.daemon_running = alive;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto row = subnet_row_json_of(rows[i]);
            if (options.nodes && i < tables.size()) {
                for (std::size_t r = 0; r < tables[i].second.size(); ++r) {
                    const auto& node = tables[i].second[r];
                    const auto path = paths.find(node.node);
                    // Path, refused and dialling are given only when they apply. Dialling also
                    // needs the node not to be online: one that is live from recent contact is in
                    // the dialling set, yet is reported simply as online.
                    row.nodes.push_back({node.node, node.label, node.active, node.total, online[i][r],
                                         path != paths.end() ? std::optional(path->second) : std::nullopt,
                                         refused.contains(node.node) ? std::optional(true) : std::nullopt,
                                         !online[i][r] && dialling.contains(node.node) ? std::optional(true)
                                                                                        : std::nullopt});
                }
            }
            view.subnets.push_back(std::move(row));
        }
        // The health record and its verdict word are added together, or both left out when there
        // is no health to read.
        if (health) {
            view.peer_health = JsonDoc::parse(store::pump_health_text(*health));
            view.peer_health_verdict = peer_health_word(*health);
        }
        view.inbound = JsonDoc::parse(store::inbound_verdict_json(inbound));
        // The view is printed before the dials are handed over, as in the text branch, and the
        // print's result becomes the exit code.
        const int code = print_json_view(view);
        if (alive && !queue.empty()) dial_submit(queue);
        return code;
    }

    std::string text;
    // The mode chain is printed only for a single named subnet; the full list has just the table's
    // mode columns.
    if (!options.nodes) {
        text = subnet_table_text(rows, alive, options.hints, stopped);
        if (options.name)
            for (const auto& line : subnet_mode_chain_lines(subnet_mode_chain(subnets, access, *options.name)))
                text += line + "\n";
    } else {
        for (std::size_t i = 0; i < tables.size(); ++i)
            text += render_subnet_nodes(tables[i].first, tables[i].second, online[i], paths, refused, dialling);
        // The name was checked at the start, so an empty table list means that there are no
        // subnets at all.
        if (tables.empty()) text = standalone_note(alive, stopped);
    }
    // This warning and the stall warning exclude each other: stall is filled only when the daemon
    // answered. Both go below the rows they qualify.
    if (auto warning = daemon_down_warning(alive, stopped)) text += *warning;
    if (stall) text += *stall;
    if (alive)
        if (auto line = peer_reachability_line(health, now)) text += *line + "\n";
    if (inbound_text) text += *inbound_text;
    print_stdout(style_guidance_text(text, stdout_use_color()));
    // After the answer: the dials are for the next look, not this one.
    if (alive && !queue.empty()) dial_submit(queue);
    return 0;
}

// Binds the real home and the real dialler. The lambda captures home by reference, which holds
// because subnet_status_in calls it before returning.
int subnet_status_command(const SubnetStatusOptions& options) {
    auto home = store::home_dir();
    if (!home) {
        (void)proto::emit_line(fmt::format("SUBNET_STATUS_FAIL: {}", home.error().text()));
        return 1;
    }
    return subnet_status_in(*home, options, [&](const std::vector<std::string>& nodes) {
        remote_nodes_dial_submit(*home, nodes);
    });
}

// The name is optional here: without it the view covers all subnets, and with it an unknown name
// ends in exit code 2.
void subnet_action::define_status(Command& cmd) {
    describe(cmd, "Show subnet membership: name, paired nodes, endpoints",
             "Never prints seeds, epochs, or pairing codes. Bare `vyn subnet` is the same view.")
        .arg(positional(&Status::name).help("Limit to one subnet (all member subnets otherwise)"))
        .arg(flag(&Status::nodes).help("Per-node rows: label, online/offline, [online endpoints/total]"));
}

int subnet_action::handle_status(const Status& status, const Invocation& invocation) {
    // Positional initialisation: the values must stay in the order in which SubnetStatusOptions
    // declares its fields. The JSON switch comes from the invocation, not from the Status
    // arguments.
    return subnet_status_command({status.name, status.nodes, status.hints, invocation.json});
}

}  // namespace vyn::cli
