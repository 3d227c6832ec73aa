// The pieces every cross-node operation of the command line shares: the
// operation counter `cli-ops.json` and the op ids drawn from it, the target's
// node from the roster snapshot (with the known-peer hints as fallback), the
// wording of an ambiguous target, node display names, and the route to a
// node's dial address. The members (the send, the presence probe, ...) run
// these steps in their own order and turn their failures into their outcomes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vyn/cli/wansend/hints.hpp"
#include "vyn/net/registry/registry_resolve.hpp"
#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/wire/op_words.hpp"

namespace vyn::cli::wansend {

using net::registry::RosterSnapshot;

// Milliseconds since the Unix epoch; 0 while the clock reads before it.
std::uint64_t unix_now_ms();

// The broker's read deadline of a carrier client: every awaited reply or event.
inline constexpr std::chrono::milliseconds carrier_read_deadline{30'000};

// ---- The operation counter ---------------------------------------------------------

// The effect origin of one counted operation: kind "cli" and its number.
using OpOrigin = wire::OpStamp;

// "{own node id}:cli:{n}".
std::string op_id_text(std::string_view own_node, std::uint64_t n);

// One operation's draw from `cli-ops.json`: the counter and the number taken
// for the operation, not yet handed out as an origin.
struct CliOpDraw {
    store::EpochCounter counter;
    std::uint64_t n = 0;
    bool used = false;
};

// Advances the counter of the home by one (written durably before it is used;
// a damaged file counts as 0 and says so once). The error is the counter's text.
std::expected<CliOpDraw, std::string> cli_op_draw(const std::filesystem::path& home);
// The draw of a number the daemon dealt from a block it reserved in the file:
// the file already stands past it, so a second number (a retry's) is drawn
// from the file as cli_op_draw's would be.
CliOpDraw cli_op_dealt(const std::filesystem::path& home, std::uint64_t n);
// A number for one operation: dealt by the daemon when it answers the ping
// with one, else drawn from the file.
std::expected<CliOpDraw, std::string> cli_op_take(const std::filesystem::path& home);
// (cli, n) the first time; each later call advances the counter again.
std::expected<OpOrigin, std::string> cli_op_origin_next(CliOpDraw& draw);

// The error text of an attempt's failure, whatever its error type.
template <class E>
std::string origin_retry_error_text(const E& error) {
    if constexpr (std::is_convertible_v<const E&, std::string_view>)
        return std::string(error);
    else
        return error.text();
}

// Runs `attempt(origin)` with a drawn origin; when it fails with a text that
// says its stream is "no longer held" (the broker restarted after applying a
// request of that origin), once more with a fresh origin, and that result
// stands. A failure to draw is returned as the error, in the attempt's error type.
template <class Attempt>
auto with_origin_retry(CliOpDraw& draw, Attempt&& attempt) -> decltype(attempt(OpOrigin{})) {
    using Result = decltype(attempt(OpOrigin{}));
    using Error = typename Result::error_type;
    auto origin = cli_op_origin_next(draw);
    if (!origin) return std::unexpected(Error(origin.error()));
    Result first = attempt(*origin);
    if (first || origin_retry_error_text(first.error()).find("no longer held") == std::string::npos)
        return first;
    auto again = cli_op_origin_next(draw);
    if (!again) return std::unexpected(Error(again.error()));
    return attempt(*again);
}

// ---- The target's node -------------------------------------------------------------

// The address over the snapshot: with a subnet qualifier only that subnet, else
// every subnet that does not hide the endpoint; this node's instance wins when
// no node is named.
net::registry::InstanceResolution registry_resolve_target(const RosterSnapshot& snapshot,
                                                          const proto::QualifiedAddr& addr,
                                                          std::string_view own_node,
                                                          const store::VisibilityView& view);
// As registry_resolve_target, and where no live row holds the endpoint, the
// nodes known offline without a goodbye (killed) as their rows stood: they may
// be back at any moment, and a send tries them as it did before they were
// known offline. A node that said goodbye stays out. Where a live node holds
// the name it goes there, never to one known offline.
net::registry::InstanceResolution registry_resolve_target_in(const std::filesystem::path& home,
                                                             const RosterSnapshot& snapshot,
                                                             const proto::QualifiedAddr& addr,
                                                             std::string_view own_node,
                                                             const store::VisibilityView& view);

// True when the view hides the endpoint in any subnet it knows (those of
// `subnet.json` and those the endpoint's own overrides name).
bool view_hides_anywhere(const store::VisibilityView& view, std::string_view endpoint);

// The label of the first instance on the node that carries one (subnets by
// name, endpoint ids in order, instances in order).
std::optional<std::string> node_label_lookup(std::string_view node, const RosterSnapshot& snapshot);
// The label, else the node's short id.
std::string node_display_label(std::string_view node, const RosterSnapshot& snapshot);
// The label when no other candidate shows the same label (ASCII case ignored),
// else the node's short id.
std::string node_display_unique(std::string_view node, const std::vector<std::string>& candidates,
                                const RosterSnapshot& snapshot);
// "several nodes hold '{endpoint}' — pick one: {endpoint}@{display}, ..." or,
// with a node qualifier, "'@{qualifier}' matches several nodes — pick one:
// {endpoint}@{short id}, ..."; of holders all known offline, as
// `offline_holders_message` says it.
// Holders all known offline: that they are, naming each node but offering no pick.
std::string offline_holders_message(std::string_view endpoint, const net::registry::InstanceAmbiguous& ambiguous,
                                    const RosterSnapshot& snapshot);
std::string ambiguous_target_message(std::string_view endpoint,
                                     const net::registry::InstanceAmbiguous& ambiguous,
                                     const RosterSnapshot& snapshot);

struct ContactRoute {
    enum class Kind { Found, Excluded, NotFound, Ambiguous } kind = Kind::NotFound;
    std::string node;  // Found
    // Ambiguous: the short ids of the nodes a node qualifier matches, for
    // `ambiguous_target_message`.
    std::vector<std::string> matches{};
    // NotFound under a node qualifier that no node known here matches.
    bool unmatched = false;
};
// The fallback for a target no registry lists: Excluded when the view hides
// it anywhere, else the first node the (unhidden) hints tie it to.
ContactRoute contact_route_lookup(std::string_view endpoint, const std::vector<KnownPeerHint>& hints,
                                  const store::VisibilityView& view);
// The same fallback for an address that names a node: a hint counts only when
// its node is the one named, and with none the address goes to the one node
// this node knows by that name (`known`: roster and registry nodes), or to the
// node a whole node id names; never to another node. Labels are read from the
// snapshot.
ContactRoute contact_route_lookup(std::string_view endpoint, std::string_view qualifier,
                                  const std::vector<KnownPeerHint>& hints, const store::VisibilityView& view,
                                  const RosterSnapshot& snapshot, const std::vector<std::string>& known);
// The nodes this node knows of in its roster (members and revoked ones) and
// its registries, each once.
std::vector<std::string> known_nodes_of(const std::filesystem::path& home, const RosterSnapshot& snapshot);
// The address without its node qualifier when that qualifier names this node
// (its id, a prefix of it or its label) and no other node known here: a send
// pinned to this node is a local one. None for any other address, and in a
// home that has no node key yet.
std::optional<std::string> own_node_local_target(const std::filesystem::path& home, std::string_view target);
// The nodes that said goodbye as they stopped and have not connected since
// ("departed.meta"): no route dials one.
std::set<std::string, std::less<>> departed_nodes_in(const std::filesystem::path& home);
// Those and the nodes the daemon knows offline without a goodbye
// ("offline.meta"): asking one of them anything would only wait out its bound.
std::set<std::string, std::less<>> gone_nodes_in(const std::filesystem::path& home);
// The hints less those that tie an endpoint to a departed node, so that a
// later hint naming a node still there decides.
std::vector<KnownPeerHint> hints_without(std::vector<KnownPeerHint> hints,
                                         const std::set<std::string, std::less<>>& departed);
// The failure text of a route to a departed node.
std::string departed_node_text(std::string_view node);
// The warnings `vyn ready` gives before READY when another node's row holds
// the endpoint id in a subnet of this node's: the registry lists that node's
// endpoint there and not this one (one line per subnet). None in a home
// without a node key.
std::vector<std::string> endpoint_held_elsewhere_lines(const std::filesystem::path& home,
                                                       std::string_view endpoint);
// The warnings a local send by the plain name gives before its last line
// when another node's row holds that id in a subnet of this node's: the
// message went to this node's endpoint, which the subnet's listings do not
// show under the name (one line per subnet). None on a node that shares no
// subnet with another member, which reads neither its key nor a registry.
std::vector<std::string> local_send_shared_name_lines(const std::filesystem::path& home,
                                                      std::string_view endpoint);
// The warning before a send's last line when its node qualifier matched no node.
std::string unmatched_qualifier_warning(std::string_view endpoint, std::string_view qualifier);

// ---- The route ---------------------------------------------------------------------

// The address remembered for the node in `peer-addrs.json` (not while its
// last dial failed), else the node's endpoint id alone; none when the node id is no key.
std::optional<proto::Json> route_node_address(const std::filesystem::path& home, std::string_view node);

}  // namespace vyn::cli::wansend
