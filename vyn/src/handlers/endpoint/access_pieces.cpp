// The access verbs' and views' shared pieces: node subjects, the side-check
// gates, retired words, the roster index and the DISCOVER lines.
#include "vyn/cli/handlers/endpoint/access_pieces.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "vyn/cli/handlers/endpoint/access_rule.hpp"
#include "vyn/cli/handlers/endpoint/engine_room.hpp"
#include "vyn/cli/handlers/endpoint/node_label.hpp"
#include "vyn/msg/roster.hpp"
#include "vyn/net/registry/registry_resolve.hpp"
#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/policy/briefing/ruleset_rows.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::cli {

namespace {

// The ranges are spelled out so that the answer does not depend on the locale. A text of 63 or 65
// digits fails.
bool ap_is_hex64(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Folds ASCII letters only, so `AB12` becomes `ab12`. Ids are compared as plain strings, so one
// key needs one spelling.
std::string ap_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Keyed by id with the name as the value, since two machines may carry the same name and
// resolve_node_subject has to see both to report the clash.
KnownNodes known_nodes_load() {
    KnownNodes known;
    for (const auto& [id, label] : policy::briefing::node_label_map())
        known.emplace(id, label);
    return known;
}

// Tries three readings in a fixed order: a 64-hex key, the word `self`, then a known name. The
// identity and the names are passed in, so the lookup itself loads nothing.
std::expected<std::string, std::string> resolve_node_subject(std::string_view text,
                                                             const std::optional<std::string>& own_id,
                                                             const KnownNodes& known) {
    // A key is returned as typed, case included, and need not belong to a known node, so a rule
    // can be written about a machine not met yet.
    if (ap_is_hex64(text)) return std::string(text);
    // Tested before the names, so a machine labelled `self` cannot take the place of this node.
    if (text == "self") {
        if (!own_id)
            return std::unexpected(std::string(
                "ACCESS_NO_NODE_IDENTITY: this node has no identity yet, so `--node self` names nothing to write a "
                "rule about. Give it one with `vyn subnet create <name>` or `vyn subnet join`, then re-run this "
                "command."));
        return *own_id;
    }
    // The scan does not stop at the first hit: if ids A and B are both named `box`, both are
    // collected, and the user gets ACCESS_AMBIGUOUS_NODE instead of a rule about whichever came
    // first.
    std::vector<std::string> ids;
    for (const auto& [id, name] : known)
        if (name == text) ids.push_back(id);
    if (ids.empty())
        return std::unexpected(
            fmt::format("ACCESS_UNKNOWN_NODE: {} is not a node this machine knows. Name the subject as a 64-hex "
                        "pubkey, as `self` for this node, or as a node name from `vyn subnet status --nodes`.",
                        text));
    if (ids.size() > 1)
        return std::unexpected(fmt::format(
            "ACCESS_AMBIGUOUS_NODE: {} names {} nodes on this machine, so it cannot say which one the rule is "
            "about. Name the subject by its 64-hex pubkey instead: {}",
            text, ids.size(), fmt::join(ids, ", ")));
    return ids.front();
}

// Loads the identity and the names afresh, resolves, then lower-cases. The positional allow and
// revoke both come through here, so a key granted in capitals can be revoked in small letters.
std::expected<std::string, std::string> access_node_subject(std::string_view text) {
    auto key = resolve_node_subject(text, local_node_id_if_keyed(), known_nodes_load());
    if (!key) return key;
    return ap_lower(*key);
}

// True only when an allow rule is being added to one endpoint's chain.
bool grant_effect_check_applies(bool node_verb, bool remove, bool deny, const std::optional<std::string>& endpoint) {
    return !node_verb && !remove && !deny && endpoint.has_value();
}

// Names what still keeps an allow rule on DISCOVER from taking effect, testing the whitelist
// before the offline state. nullopt means there is nothing to note, which includes deny rules and
// rules that do not cover DISCOVER.
std::optional<EngineRoomGap> engine_room_discover_gap(const policy::access::AccessRule& rule,
                                                      const std::vector<std::string>& advertise_to, bool offline) {
    if (rule.decision != policy::access::RuleDecision::Allow || !policy::access::rule_covers_surface(rule, "DISCOVER"))
        return std::nullopt;
    if (advertise_to.empty()) return EngineRoomNobodyListed{};
    // Only a node subject can be looked up in the list by its id; for other kinds just the offline
    // test remains. With advertise_to {A}, a rule for node B gives EngineRoomNotListed{B}, while a
    // rule for A goes on to the next test.
    if (rule.subject.kind == policy::access::Subject::Kind::Node &&
        std::ranges::find(advertise_to, rule.subject.value) == advertise_to.end())
        return EngineRoomNotListed{rule.subject.value};
    // Online, the rule is in force and the whitelist discloses: nothing to note.
    if (offline) return EngineRoomPostureWithholds{};
    return std::nullopt;
}

// Maps each kind of gap to the verdict that engine_room_discover_note takes. Where that call has
// no text, the result is an empty string.
std::string render_engine_room_conjunction(const EngineRoomGap& gap, bool offline) {
    struct Verdict {
        WhitelistVerdict verdict;
        std::string subject;
    };
    const Verdict v = std::visit(
        [](const auto& g) -> Verdict {
            using G = std::decay_t<decltype(g)>;
            // The final else takes whatever is not named before it, so a new kind of gap would
            // compile and be worded as WouldDisclose until it gets a branch of its own.
            if constexpr (std::is_same_v<G, EngineRoomNobodyListed>)
                return {WhitelistVerdict::NamesNobody, {}};
            else if constexpr (std::is_same_v<G, EngineRoomNotListed>)
                return {WhitelistVerdict::SubjectNotNamed, g.node};
            else
                return {WhitelistVerdict::WouldDisclose, {}};
        },
        gap);
    return engine_room_discover_note(v.verdict, v.subject, offline).value_or(std::string());
}

// Words the warning for one blind machine or for the blind members of a subnet; other findings
// give nullopt. The text speaks of a rule already written, so it belongs after the save.
std::optional<std::string> fork_without_discover_text(const ForkWithoutResolve& finding, std::string_view endpoint) {
    std::string subject;
    if (const auto* node = std::get_if<BlindNode>(&finding)) {
        subject = fmt::format("machine {}", net::registry::node_display_name(node->node, std::nullopt));
    } else if (const auto* members = std::get_if<BlindSubnetMembers>(&finding)) {
        std::vector<std::string> shown;
        for (const auto& id : members->blind)
            shown.push_back(net::registry::node_display_name(id, std::nullopt));
        // Two blind ids among five visible members of subnet `lab` read as `2 of the 5 lab
        // member(s) this node can see`, followed by the two names.
        subject = fmt::format("{} of the {} {} member(s) this node can see ({})", members->blind.size(),
                              members->members, members->subnet, fmt::join(shown, ", "));
    } else {
        return std::nullopt;
    }
    return fmt::format(
        "FORK_WITHOUT_DISCOVER: the rule is written and stands — but forking takes TWO surfaces, and {} is "
        "refused DISCOVER on {}, so it cannot resolve the endpoint it may now fork and the attempt fails as an "
        "unresolvable subject. Grant the pair (`--surfaces FORK,DISCOVER`) or lift the DISCOVER deny that names "
        "it.",
        subject, endpoint);
}

// Matches the whole word, case included; nullopt means the word is not a retired verb.
std::optional<std::string_view> retired_access_verb_hint(std::string_view word) {
    if (word == "list")
        return "the roster view replaced it — run `vyn endpoint access` (bare), or name an endpoint to scope it";
    if (word == "rules")
        return "the granular rule list is now viewable per named entity — run `vyn endpoint access "
               "--endpoint-rules <ID>`, `--node-rules <NODE>`, or `--subnet-rules <SUBNET>`";
    return std::nullopt;
}

std::string access_verb_retired_line(std::string_view word, std::string_view hint) {
    return fmt::format(
        "ACCESS_VERB_RETIRED:{0} — `vyn endpoint access {0}` is a retired subcommand, and it is NOT being read as "
        "an endpoint name: {1}. (Nothing was read and nothing was written. This used to answer \"no access "
        "entities ruled for '{0}'\", which is true of any name nobody has ruled and reads exactly like a real "
        "result.)",
        word, hint);
}

// Maps endpoint ids to a machine label and the subnets they are seen in. Local endpoints go in
// first, with own_label and no subnets, then the registry snapshots add to them. An endpoint `a`
// that exists here and is live in subnets s1 and s2 ends with own_label and both names.
AccessRosterIndex access_roster_index_in(const std::filesystem::path& home, std::string_view own_label) {
    AccessRosterIndex index;
    for (const auto& row : msg::roster_enumerate_in(store::endpoint_root_dir_in(home)))
        index.emplace(row.id, AccessRosterIndexEntry{std::string(own_label), {}});
    const auto subnets = store::subnet_store_read(store::subnet_path_in(home));
    const auto snapshot = net::registry::roster_snapshot_read(store::registry_dir_in(home));
    for (const auto& record : store::subnet_records_iter(subnets)) {
        const auto registry = snapshot.find(record.name);
        if (registry == snapshot.end()) continue;
        for (const auto& [id, instances] : registry->second.by_id) {
            for (const auto& instance : instances) {
                // An endpoint known only through offline rows gets no entry.
                if (instance.status == net::registry::Status::Offline) continue;
                std::optional<std::string_view> label;
                if (instance.node_label) label = *instance.node_label;
                // try_emplace leaves an existing entry as it is, so the first label wins:
                // own_label for a local endpoint, otherwise that of the first live instance met.
                // The returned iterator is valid either way, so the subnet below is added to old
                // and new entries alike.
                auto [entry, fresh] = index.try_emplace(
                    id, AccessRosterIndexEntry{net::registry::node_display_name(instance.node, label), {}});
                (void)fresh;
                // Two live instances of one id in the same subnet add its name once.
                if (std::ranges::find(entry->second.subnets, record.name) == entry->second.subnets.end())
                    entry->second.subnets.push_back(record.name);
            }
        }
    }
    return index;
}

AccessRosterIndex access_roster_index() {
    auto home = store::home_dir();
    if (!home) return {};
    return access_roster_index_in(*home, this_node_label());
}

std::expected<NodeRule, std::string> node_rule_build(std::string_view endpoint, std::string_view node,
                                                     const std::optional<std::string>& surfaces,
                                                     const std::optional<std::string>& origin) {
    auto rule = build_access_rule(false, surfaces, std::nullopt, std::string(node), std::nullopt, origin);
    if (!rule) return std::unexpected(rule.error());
    return NodeRule{std::move(*rule), std::string(endpoint)};
}

// Judges the store it is given, but reads the roster and the subnets at the time of the call.
// After an edit, pass the copy taken inside the locked update, so that the answer matches that
// change.
bool discover_still_open(const policy::access::AccessStore& store, std::string_view endpoint, std::string_view node) {
    return node_can_resolve(store, endpoint, node, store::roster_store_load(), store::subnet_store_load());
}

std::optional<std::string> discover_unchanged_line(std::string_view endpoint, bool still_open) {
    if (!still_open) return std::nullopt;
    return fmt::format(
        "ACCESS_DISCOVER_UNCHANGED:{0} is still findable — being findable is on by default and a restricted "
        "posture no longer withholds it. Deny it by name for one subject (`vyn endpoint access deny {0} "
        "--surfaces DISCOVER --node <hex>`, which closes it to that subject alone), or close it for this whole "
        "node from the engine room (`vyn api access-node-surface-mode DISCOVER closed <id>`).",
        endpoint);
}

// The second line appears only while the node can still find the endpoint, because refusing
// inbound traffic does not by itself hide it.
std::vector<std::string> access_locked_lines(std::string_view endpoint, bool still_open) {
    std::vector<std::string> lines{
        fmt::format("ACCESS_LOCKED:{0} now refuses ALL unsolicited remote inbound; `vyn endpoint access open {0}` "
                    "returns it to default-open",
                    endpoint)};
    if (auto line = discover_unchanged_line(endpoint, still_open)) lines.push_back(std::move(*line));
    return lines;
}

// Picks the machines to ask about a target. On success the list is not empty: one id for a name or
// a node, one per member for a subnet. Finding no machine is an error with its own text.
std::expected<std::vector<std::string>, std::string> access_target_nodes(const AccessTargetSpec& target,
                                                                         const store::RosterStore& roster,
                                                                         const std::filesystem::path& home) {
    switch (target.kind) {
        case AccessTargetSpec::Kind::ByName:
            // A name that breaks the endpoint-id rule names no directory and so no machine.
            if (proto::validate_endpoint_id(target.value))
                if (auto node = endpoint_holder_node_in(home, target.value)) return std::vector<std::string>{*node};
            return std::unexpected(fmt::format("`{}` resolves to no machine this node knows — neither a local "
                                               "perch nor a row in a registry snapshot — so there was no origin "
                                               "to put the question to",
                                               target.value));
        case AccessTargetSpec::Kind::ByNode:
            // Passed on without a lookup, so the value must already be a node id.
            return std::vector<std::string>{target.value};
        case AccessTargetSpec::Kind::BySubnet: {
            std::vector<std::string> ids;
            for (const auto* member : store::roster_members_of_subnet(roster, target.value))
                ids.push_back(member->pubkey_hex);
            if (ids.empty())
                return std::unexpected(fmt::format("subnet `{}` has no members on this node's roster today, so "
                                                   "there was no machine to put the question to",
                                                   target.value));
            return ids;
        }
    }
    // The three kinds return inside the switch; this covers a value outside them, so the function
    // does not run off its end.
    return std::unexpected(std::string());
}

std::optional<std::string> qualifier_suffix(const std::optional<std::string>& qualifier) {
    if (!qualifier) return std::nullopt;
    return fmt::format(" --qualifier {}", *qualifier);
}

// Turns an empty id into nullopt, which resolve_node_subject reports as ACCESS_NO_NODE_IDENTITY
// when asked for `self`.
std::optional<std::string> local_node_id_if_keyed() {
    std::string id = store::local_node_id_or_empty();
    if (id.empty()) return std::nullopt;
    return id;
}

bool rule_matches(const policy::access::Subject& requested, const std::optional<std::string>& requested_tier,
                  std::string_view row_tier, const policy::access::AccessRule& rule) {
    if (rule.subject != requested) return false;
    // Without a requested tier, rows of all tiers pass. When tier X is asked for, rows of X and of
    // the node tier pass, and rows of another tier Y are dropped.
    return !requested_tier || *requested_tier == row_tier || row_tier == policy::briefing::ruleset_tier_node;
}

}  // namespace vyn::cli
