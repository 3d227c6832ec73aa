#include "vyn/cli/wansend/frame.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <set>

#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/net/quic/endpoint.hpp"
#include "vyn/net/registry/registry_merge.hpp"
#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::cli::wansend {

std::uint64_t unix_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string op_id_text(std::string_view own_node, std::uint64_t n) {
    return fmt::format("{}:cli:{}", own_node, n);
}

std::expected<CliOpDraw, std::string> cli_op_draw(const std::filesystem::path& home) {
    // The counter's own lock makes the read, advance and write one step against
    // every other command, so two sends never share an op id.
    CliOpDraw draw{store::epoch_open_at(store::cli_ops_path_in(home)), 0, false};
    auto n = store::epoch_next(draw.counter);
    if (!n) return std::unexpected(n.error().text());
    draw.n = *n;
    return draw;
}

CliOpDraw cli_op_dealt(const std::filesystem::path& home, std::uint64_t n) {
    // No read of the file: every later step takes the larger of it and `n`.
    return CliOpDraw{store::EpochCounter{store::cli_ops_path_in(home), n}, n, false};
}

std::expected<CliOpDraw, std::string> cli_op_take(const std::filesystem::path& home) {
    if (auto pong = daemon::daemon_probe_cli_op_in(home); pong && pong->cli_op)
        return cli_op_dealt(home, *pong->cli_op);
    return cli_op_draw(home);
}

std::expected<OpOrigin, std::string> cli_op_origin_next(CliOpDraw& draw) {
    if (!draw.used) {
        draw.used = true;
        return OpOrigin{draw.n, wire::Minter::Cli};
    }
    auto n = store::epoch_next(draw.counter);
    if (!n) return std::unexpected(n.error().text());
    draw.n = *n;
    return OpOrigin{*n, wire::Minter::Cli};
}

// ---- The target's node -------------------------------------------------------------

net::registry::InstanceResolution registry_resolve_target(const RosterSnapshot& snapshot,
                                                          const proto::QualifiedAddr& addr,
                                                          std::string_view own_node,
                                                          const store::VisibilityView& view) {
    return net::registry::registry_resolve_endpoint(
        snapshot, addr, own_node,
        [&view](std::string_view subnet, std::string_view endpoint) {
            return store::visibility_view_hides(view, subnet, endpoint);
        });
}

net::registry::InstanceResolution registry_resolve_target_in(const std::filesystem::path& home,
                                                             const RosterSnapshot& snapshot,
                                                             const proto::QualifiedAddr& addr,
                                                             std::string_view own_node,
                                                             const store::VisibilityView& view) {
    auto resolved = registry_resolve_target(snapshot, addr, own_node, view);
    if (!std::holds_alternative<net::registry::InstanceNotFound>(resolved)) return resolved;
    const auto dir = store::registry_dir_in(home);
    const auto offline = store::offline_meta_read(dir);
    if (offline.empty()) return resolved;
    const auto as_advertised = net::registry::roster_snapshot_read_with_offline(
        dir, store::roster_store_load_at(store::roster_path_in(home)));
    auto again = registry_resolve_target(as_advertised, addr, own_node, view);
    // Only a node known offline is taken from the second look.
    if (const auto* found = std::get_if<net::registry::InstanceFound>(&again);
        found && !offline.contains(found->instance.node))
        return resolved;
    // Several, each known offline (the first look would have found a live
    // one): a pick among them could only wait on a node that is not there.
    if (auto* several = std::get_if<net::registry::InstanceAmbiguous>(&again)) several->offline = true;
    return again;
}

bool view_hides_anywhere(const store::VisibilityView& view, std::string_view endpoint) {
    std::set<std::string, std::less<>> subnets;
    for (const auto& [subnet, hide_new] : view.hide_new)
        subnets.insert(subnet);
    if (auto it = view.store.overrides.find(std::string(endpoint)); it != view.store.overrides.end())
        for (const auto& [subnet, hidden] : it->second)
            subnets.insert(subnet);
    for (const auto& subnet : subnets)
        if (store::visibility_view_hides(view, subnet, endpoint)) return true;
    return false;
}

std::optional<std::string> node_label_lookup(std::string_view node, const RosterSnapshot& snapshot) {
    for (const auto& [subnet, registry] : snapshot)
        for (const auto& [id, instances] : registry.by_id)
            for (const auto& instance : instances)
                if (instance.node == node && instance.node_label) return instance.node_label;
    return std::nullopt;
}

std::string node_display_label(std::string_view node, const RosterSnapshot& snapshot) {
    if (auto label = node_label_lookup(node, snapshot)) return *label;
    return proto::short_id(node);
}

namespace {

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

std::string node_display_unique(std::string_view node, const std::vector<std::string>& candidates,
                                const RosterSnapshot& snapshot) {
    auto label = node_label_lookup(node, snapshot);
    if (!label) return proto::short_id(node);
    for (const auto& other : candidates) {
        if (other == node) continue;
        auto theirs = node_label_lookup(other, snapshot);
        if (theirs && ascii_equal_ignoring_case(*theirs, *label)) return proto::short_id(node);
    }
    return *label;
}

std::string offline_holders_message(std::string_view endpoint, const net::registry::InstanceAmbiguous& ambiguous,
                                    const RosterSnapshot& snapshot) {
    std::string list;
    for (const auto& node : ambiguous.nodes) {
        if (!list.empty()) list += ", ";
        list += ambiguous.qualifier ? node : node_display_unique(node, ambiguous.nodes, snapshot);
    }
    return fmt::format("the nodes that hold '{}' are all offline ({}): nothing was sent, and none of them can "
                       "take it until it is back",
                       endpoint, list);
}

std::string ambiguous_target_message(std::string_view endpoint,
                                     const net::registry::InstanceAmbiguous& ambiguous,
                                     const RosterSnapshot& snapshot) {
    if (ambiguous.offline) return offline_holders_message(endpoint, ambiguous, snapshot);
    std::string list;
    for (const auto& node : ambiguous.nodes) {
        if (!list.empty()) list += ", ";
        // With a qualifier the resolution already lists short ids.
        list += fmt::format("{}@{}", endpoint,
                            ambiguous.qualifier ? proto::short_id(node)
                                                : node_display_unique(node, ambiguous.nodes, snapshot));
    }
    if (ambiguous.qualifier)
        return fmt::format("'@{}' matches several nodes \u2014 pick one: {}", *ambiguous.qualifier, list);
    return fmt::format("several nodes hold '{}' \u2014 pick one: {}", endpoint, list);
}

ContactRoute contact_route_lookup(std::string_view endpoint, const std::vector<KnownPeerHint>& hints,
                                  const store::VisibilityView& view) {
    if (view_hides_anywhere(view, endpoint)) return ContactRoute{ContactRoute::Kind::Excluded, {}};
    // The merged entry of an endpoint keeps the first node any of its hints
    // names, so the first hint with a node decides.
    for (const auto& hint : hints) {
        if (hint.name != endpoint || !hint.node) continue;
        return ContactRoute{ContactRoute::Kind::Found, *hint.node};
    }
    return ContactRoute{ContactRoute::Kind::NotFound, {}};
}

namespace {

// The node id a whole key names, in its written form (lower case), when the
// qualifier is one: a node this one never heard of may still be asked.
std::optional<std::string> node_id_of(std::string_view qualifier) {
    std::array<std::uint8_t, 32> bytes{};
    if (qualifier.size() != 2 * bytes.size() || !proto::hex_decode_into(qualifier, bytes)) return std::nullopt;
    auto key = proto::public_key_from_bytes(bytes);
    if (!key) return std::nullopt;
    return proto::public_key_hex(*key);
}

bool node_named_by(std::string_view node, std::string_view qualifier, const RosterSnapshot& snapshot) {
    const auto label = node_label_lookup(node, snapshot);
    return net::registry::node_matches_qualifier(
        node, label ? std::optional<std::string_view>(*label) : std::nullopt, qualifier);
}

}  // namespace

ContactRoute contact_route_lookup(std::string_view endpoint, std::string_view qualifier,
                                  const std::vector<KnownPeerHint>& hints, const store::VisibilityView& view,
                                  const RosterSnapshot& snapshot, const std::vector<std::string>& known) {
    if (view_hides_anywhere(view, endpoint)) return ContactRoute{ContactRoute::Kind::Excluded, {}};
    for (const auto& hint : hints) {
        if (hint.name != endpoint || !hint.node || !node_named_by(*hint.node, qualifier, snapshot)) continue;
        return ContactRoute{ContactRoute::Kind::Found, *hint.node};
    }
    // No evidence ties the endpoint to the node named: the node is asked
    // itself, and answers whether it holds the endpoint.
    std::vector<std::string> matching;
    for (const auto& node : known)
        if (node_named_by(node, qualifier, snapshot)) matching.push_back(node);
    if (matching.size() == 1) return ContactRoute{ContactRoute::Kind::Found, std::move(matching.front())};
    if (matching.size() > 1) {
        ContactRoute out{ContactRoute::Kind::Ambiguous, {}};
        for (const auto& node : matching) out.matches.push_back(proto::short_id(node));
        return out;
    }
    if (auto id = node_id_of(qualifier)) return ContactRoute{ContactRoute::Kind::Found, std::move(*id)};
    ContactRoute out{ContactRoute::Kind::NotFound, {}};
    out.unmatched = true;
    return out;
}

std::vector<std::string> known_nodes_of(const std::filesystem::path& home, const RosterSnapshot& snapshot) {
    std::set<std::string, std::less<>> nodes;
    const auto roster = store::roster_store_load_at(store::roster_path_in(home));
    for (const auto& member : roster.members) nodes.insert(member.pubkey_hex);
    for (const auto& tombstone : roster.tombstones) nodes.insert(tombstone.pubkey_hex);
    for (const auto& [subnet, registry] : snapshot)
        for (const auto& [id, instances] : registry.by_id)
            for (const auto& instance : instances) nodes.insert(instance.node);
    return {nodes.begin(), nodes.end()};
}

std::set<std::string, std::less<>> departed_nodes_in(const std::filesystem::path& home) {
    std::set<std::string, std::less<>> out;
    for (auto& [node, ms] : store::departed_meta_read(store::registry_dir_in(home))) out.insert(node);
    return out;
}

std::set<std::string, std::less<>> gone_nodes_in(const std::filesystem::path& home) {
    auto out = departed_nodes_in(home);
    for (auto& [node, ms] : store::offline_meta_read(store::registry_dir_in(home))) out.insert(node);
    return out;
}

std::vector<KnownPeerHint> hints_without(std::vector<KnownPeerHint> hints,
                                         const std::set<std::string, std::less<>>& departed) {
    if (departed.empty()) return hints;
    std::erase_if(hints, [&](const KnownPeerHint& hint) { return hint.node && departed.contains(*hint.node); });
    return hints;
}

std::string departed_node_text(std::string_view node) {
    return fmt::format("node {} said goodbye as it stopped and has not connected since: nothing was sent (its "
                       "endpoints show Offline until it is back)",
                       node);
}

namespace {

// Per subnet of this node's whose registry has other nodes' rows for the
// endpoint id: the subnet, those nodes as people read them, and the first of
// them by its short id; and this node's own id. Nothing in a home without a
// node key.
struct HeldElsewhere {
    std::string subnet;
    std::string named;
    std::string first_short;
};

std::vector<HeldElsewhere> endpoint_held_elsewhere(const std::filesystem::path& home, std::string_view endpoint,
                                                   std::string& own) {
    std::vector<HeldElsewhere> out;
    const auto key_path = store::node_key_path_in(home);
    std::error_code ec;
    if (!std::filesystem::exists(key_path, ec)) return out;
    auto key = store::node_key_load_or_create_at(key_path);
    if (!key) return out;
    own = proto::public_key_hex(proto::signing_key_public(*key));
    const auto snapshot = net::registry::roster_snapshot_read(store::registry_dir_in(home));
    for (const auto& [subnet, registry] : snapshot) {
        std::vector<std::string> holders;
        for (const auto& row : net::registry::registry_instances_of(registry, endpoint))
            if (row.node != own) holders.push_back(row.node);
        if (holders.empty()) continue;
        std::string named;
        for (const auto& node : holders) {
            if (!named.empty()) named += ", ";
            named += net::registry::node_display_name(node, node_label_lookup(node, snapshot));
        }
        out.push_back({subnet, std::move(named), proto::short_id(holders.front())});
    }
    return out;
}

}  // namespace

std::vector<std::string> endpoint_held_elsewhere_lines(const std::filesystem::path& home,
                                                       std::string_view endpoint) {
    std::vector<std::string> out;
    std::string own;
    for (const auto& held : endpoint_held_elsewhere(home, endpoint, own))
        out.push_back(fmt::format(
            "warning: '{}' is held in subnet '{}' by node {} already: the subnet lists that one and not this "
            "one, and its other nodes reach that one by the name (this node's is reached only here, or as "
            "{}@{}) — choose another id to be reached by name",
            endpoint, held.subnet, held.named, endpoint, proto::short_id(own)));
    return out;
}

namespace {

// Whether a subnet this node holds has a member besides it: only there can
// another node hold a name. The node's subnets are read first (no file on a
// node that never joined one), and the roster only for them; the roster lists
// this node in each subnet it holds, so a second member of one is another node.
bool subnet_shared_with_another(const std::filesystem::path& home) {
    const auto subnets = store::subnet_store_read(store::subnet_path_in(home));
    if (subnets.subnets.empty()) return false;
    const auto roster = store::roster_store_load_at(store::roster_path_in(home));
    for (const auto& subnet : subnets.subnets)
        if (store::roster_members_of_subnet(roster, subnet.name).size() > 1) return true;
    return false;
}

}  // namespace

std::vector<std::string> local_send_shared_name_lines(const std::filesystem::path& home,
                                                      std::string_view endpoint) {
    std::vector<std::string> out;
    // Every local send by the plain name asks: on a node that shares no
    // subnet, the key and the registries are not read at all.
    if (!subnet_shared_with_another(home)) return out;
    std::string own;
    for (const auto& held : endpoint_held_elsewhere(home, endpoint, own))
        out.push_back(fmt::format(
            "warning: this went to this node's '{0}'; in subnet '{1}', node {2} holds '{0}' too, and the "
            "subnet's other nodes reach that one by the name (send to {0}@{3} for it)",
            endpoint, held.subnet, held.named, held.first_short));
    return out;
}

std::optional<std::string> own_node_local_target(const std::filesystem::path& home, std::string_view target) {
    const auto at = target.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    auto addr = proto::parse_qualified_addr(target);
    if (!addr || !addr->node) return std::nullopt;
    // No key yet: this home has no node a qualifier could name, and none is
    // made for the asking.
    const auto key_path = store::node_key_path_in(home);
    std::error_code ec;
    if (!std::filesystem::exists(key_path, ec)) return std::nullopt;
    auto key = store::node_key_load_or_create_at(key_path);
    if (!key) return std::nullopt;
    const std::string own = proto::public_key_hex(proto::signing_key_public(*key));
    const std::string_view local = target.substr(0, at);
    if (node_id_of(*addr->node) == own) return std::string(local);
    const auto snapshot = net::registry::roster_snapshot_read(store::registry_dir_in(home));
    // The registries carry this node's label only once it is in a subnet, but
    // the label is its computer name from the start (the one it gives other
    // nodes, and the one `endpoint list` shows as "This node").
    auto named_by_computer = [&](std::optional<std::string> label) {
        return label && net::registry::node_matches_qualifier(own, *label, *addr->node);
    };
    if (!node_named_by(own, *addr->node, snapshot) && !named_by_computer(store::computer_name()) &&
        !named_by_computer(sys::computer_name()))
        return std::nullopt;
    // A qualifier that names another node as well is left to the resolution,
    // which lists the nodes it matches.
    for (const auto& node : known_nodes_of(home, snapshot))
        if (node != own && node_named_by(node, *addr->node, snapshot)) return std::nullopt;
    return std::string(local);
}

std::string unmatched_qualifier_warning(std::string_view endpoint, std::string_view qualifier) {
    return fmt::format("warning: no node known here is '@{}' (no roster member, registry row or contact of {} "
                       "names one) — nothing was sent to any other node",
                       qualifier, endpoint);
}

// ---- The route ---------------------------------------------------------------------

std::optional<proto::Json> route_node_address(const std::filesystem::path& home, std::string_view node) {
    const auto addrs = store::peer_addr_store_read(store::peer_addrs_path_in(home));
    if (auto remembered = store::peer_addrs_lookup(addrs, node)) return *remembered;
    auto id = net::quic::node_to_endpoint_id(node);
    if (!id) return std::nullopt;
    return proto::endpoint_addr_to_json(*id);
}

}  // namespace vyn::cli::wansend
