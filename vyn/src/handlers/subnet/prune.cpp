// `vyn subnet prune <NODE>`: forget a dead node identity here. The roster
// gains a tombstone per subnet the node is in (its rows stay; the tombstone
// retires them) and the registry snapshots lose its rows. Nothing propagates
// and no seed rotates: that is revoke's work.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "vyn/cli/groups/subnet.hpp"
#include "vyn/cli/handlers/subnet/definitions.hpp"
#include "vyn/cli/handlers/subnet/trust_cleanup.hpp"
#include "vyn/net/registry/registry_merge.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/give_back.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/roster_store.hpp"

namespace vyn::cli {

namespace {

// Compares byte by byte, so lengths must agree: "Mac" equals "mac" but not "ma". The lambda takes
// unsigned char because std::tolower is undefined for a negative char, which bytes above 0x7F can
// be.
bool prune_label_iequal(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

std::string prune_joined(std::span<const std::string> words) {
    return fmt::format("{}", fmt::join(words, ", "));
}

}  // namespace

// Shared with revoke. A selector hits a member by key prefix or by its whole label, so a selector
// that begins one key and is also another member's label yields two identities, which callers
// treat as ambiguous. A member has a row per subnet, so each key is added once: one node in three
// subnets is still a single match.
std::vector<std::string> match_roster_identities(const store::RosterStore& roster, std::string_view selector) {
    std::vector<std::string> out;
    // Every key starts with the empty text: an empty selector would name the
    // whole roster, so it names no one.
    if (selector.empty()) return out;
    // Only the selector is lowered, so the prefix test relies on keys being stored in lower-case
    // hex: "A1B2" then finds "a1b2…".
    std::string lowered(selector);
    std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& member : roster.members) {
        const bool hit = member.pubkey_hex.starts_with(lowered) ||
                         (!member.label.empty() && prune_label_iequal(member.label, selector));
        if (hit && std::ranges::find(out, member.pubkey_hex) == out.end()) out.push_back(member.pubkey_hex);
    }
    return out;
}

// Drops the node's instances and its label entry. The match is on equality, so the full identity
// is needed here, not a prefix, and the count returned covers both kinds of row.
std::size_t registry_rows_remove_node(net::registry::SubnetRegistry& registry, std::string_view node) {
    const std::size_t rows = net::registry::registry_remove_instances(
        registry, [&](std::string_view, const net::registry::Instance& i) { return i.node == node; });
    return rows + net::registry::registry_remove_node_labels(registry,
                                                             [&](std::string_view id) { return id == node; });
}

// Edits each snapshot in memory and writes back just those that lost a row. The writes are best
// effort: the total counts rows taken out of the loaded snapshots, whatever the write returned.
std::size_t registry_snapshots_drop_nodes(const std::filesystem::path& registry_dir,
                                          std::span<const std::string> nodes) {
    std::size_t total = 0;
    for (auto& [subnet, registry] : net::registry::roster_snapshot_read(registry_dir)) {
        std::size_t removed = 0;
        for (const auto& node : nodes)
            removed += registry_rows_remove_node(registry, node);
        if (removed == 0) continue;
        total += removed;
        if (auto file = store::registry_subnet_file(registry_dir, subnet))
            (void)store::registry_file_write(*file, net::registry::subnet_registry_compact(registry));
    }
    return total;
}

// Returns the exit code: 0 once pruned, 1 for a refusal or failure, or whatever the elevation step
// decides. The selector is resolved to exactly one full identity before the roster is touched.
int subnet_prune_in(const TrustRun& run, std::string_view selector) {
    if (auto stop = trust_elevation_step(run, "pruning a node's roster rows")) return *stop;

    const auto roster_file = store::roster_path_in(run.home);
    const auto matches = match_roster_identities(store::roster_store_load_at(roster_file), selector);
    if (matches.empty()) {
        (void)proto::emit_line(
            fmt::format("NO_MATCH:{} — no member identity matches (hex, prefix, or label)", selector));
        return 1;
    }
    if (matches.size() > 1) {
        (void)proto::emit_line(fmt::format("AMBIGUOUS:{} — several identities match: {} (use a longer prefix)",
                                           selector, prune_joined(matches)));
        return 1;
    }
    const std::string identity = matches.front();
    // Compares full hex keys, after resolution, so this node is recognised whether it was named by
    // key, prefix or label.
    if (auto key = store::node_key_load_or_create_at(store::node_key_path_in(run.home));
        key && proto::public_key_hex(key->public_key()) == identity) {
        (void)proto::emit_line(
            fmt::format("OWN_IDENTITY:{} — prune removes OTHER nodes' rows; use `vyn subnet leave` to exit a subnet",
                        selector));
        return 1;
    }

    // Tombstones are stamped in whole seconds: 5999 ms becomes "5".
    const std::string stamp = std::to_string(run.now_ms() / 1000);
    std::vector<std::string> subnets;
    // The callback starts from an empty list, so running it again would not double the names. It
    // reports a change by comparing the tombstone count before and after.
    auto saved = store::roster_store_update_at(roster_file, [&](store::RosterStore& r) {
        // Read again under the lock: the subnets are those of the roster being saved.
        subnets.clear();
        for (const auto& member : r.members)
            if (member.pubkey_hex == identity) subnets.push_back(member.subnet);
        const std::size_t before = r.tombstones.size();
        for (const auto& subnet : subnets)
            store::roster_add_tombstone(r, subnet, identity, stamp);
        return r.tombstones.size() != before;
    });
    // The roster goes first: if it cannot be saved, the registry snapshots have not been touched
    // yet.
    if (!saved) {
        (void)proto::emit_line(fmt::format("PRUNE_FAIL:{}: {}", selector, saved.error().text()));
        return 1;
    }

    // The span views the one local string as a list of one, so the helper revoke calls with many
    // nodes serves here too.
    const std::size_t rows =
        registry_snapshots_drop_nodes(store::registry_dir_in(run.home), std::span(&identity, 1));
    (void)proto::emit_line(fmt::format(
        "PRUNED:{}… ({} roster tombstone(s) [{}], {} registry row(s)). Note: a local tombstone is not revocation "
        "— it does not propagate or rotate the seed (the machine still holds it). Use `vyn subnet revoke` to "
        "revoke fleet-wide and rotate the seed.",
        proto::short_id(identity), subnets.size(), prune_joined(subnets), rows));
    return 0;
}

void subnet_action::define_prune(Command& cmd) {
    describe(cmd, "Remove a dead node identity's trust rows (and registry rows)",
             "The cleanup verb for a machine that re-paired under a new identity or is gone for good: "
             "its stale trust rows cost a dial every pump tick. Takes a full pubkey hex, an unambiguous "
             "prefix, or a node label. Gated behind OS elevation (trust mutation).")
        .arg(positional(&Prune::node)
                 .required()
                 .help("The dead identity: pubkey hex, unambiguous prefix, or label"));
}

int subnet_action::handle_prune(const Prune& prune, const Invocation&) {
    auto home = store::elevated_run_home();
    if (!home) {
        (void)proto::emit_line(fmt::format("PRUNE_FAIL:{}: {}", prune.node, home.error().text()));
        return 1;
    }
    // The clock and the elevated rerun are passed in as functions, so subnet_prune_in takes its
    // surroundings from this struct.
    const TrustRun run{home->home, !needs_elevation(is_elevated()), rerun_elevated_same_args, trust_now_ms};
    const int code = subnet_prune_in(run, prune.node);
    // Runs whatever the exit code, since a refused prune has also worked in this home under
    // elevation.
    give_back_elevated_home(*home);
    return code;
}

}  // namespace vyn::cli
