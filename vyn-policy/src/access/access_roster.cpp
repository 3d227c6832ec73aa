/*
 * Condenses access rules and modes into a list of roster items for subnets, this node, other nodes
 * and endpoints, then turns them into JSON or terminal lines. Both builders start from
 * roster_common, and access_effect_roster adds the sender endpoints with their known locations.
 * The field tables and the tagged union serve the JSON form, while roster_item_line serves the
 * text form from the same items. Rule counts take in allow and deny rules alike, so an item says
 * that rules exist and not which way they decide.
 */
#include "vyn/policy/access/access_roster.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vyn/policy/access/surfaces.hpp"
#include "vyn/proto/record_codec.hpp"

namespace vyn::proto {

// The rule count is written even at zero, which happens for a captured subnet that no rule names.
// The mode is left out when the subnet has no captured row or that row has nothing to summarise.
template <>
struct Codec<vyn::policy::access::RosterSubnet> {
    using R = vyn::policy::access::RosterSubnet;
    static constexpr auto fields = std::tuple{
        field("subnet", &R::subnet, always, required),
        field("mode", &R::mode, omitted, default_none),
        field("rules", &R::rules, always, required),
    };
};

// Both fields can be required because roster_common makes this item only when modes_summary
// returned text.
template <>
struct Codec<vyn::policy::access::RosterHomeNode> {
    using R = vyn::policy::access::RosterHomeNode;
    static constexpr auto fields = std::tuple{
        field("node", &R::node, always, required),
        field("mode", &R::mode, always, required),
    };
};

template <>
struct Codec<vyn::policy::access::RosterExternalNode> {
    using R = vyn::policy::access::RosterExternalNode;
    static constexpr auto fields = std::tuple{
        field("node", &R::node, always, required),
        field("rules", &R::rules, always, required),
    };
};

// An endpoint whose location is unknown has neither "node" nor "shared_subnets"; one that is
// located but shares no subnet still has "node".
template <>
struct Codec<vyn::policy::access::RosterEndpoint> {
    using R = vyn::policy::access::RosterEndpoint;
    static constexpr auto fields = std::tuple{
        field("id", &R::id, always, required),
        field("node", &R::node, omitted, default_none),
        field("shared_subnets", &R::shared_subnets, omitted, default_empty),
        field("rules", &R::rules, always, required),
    };
};

// The word under "kind" tells a reader which of the four field tables applies. The words belong to
// the roster and are not those of subject_kind_word: a subnet is "subnet" here and
// "subnet-wildcard" in a rule.
template <>
struct TaggedUnion<vyn::policy::access::RosterItem> {
    static constexpr std::string_view tag = "kind";
    static constexpr auto words = kind_words<vyn::policy::access::RosterItem>(
        kind<vyn::policy::access::RosterSubnet>("subnet"),
        kind<vyn::policy::access::RosterHomeNode>("home-node"),
        kind<vyn::policy::access::RosterExternalNode>("external-node"),
        kind<vyn::policy::access::RosterEndpoint>("endpoint"));
};

}  // namespace vyn::proto

namespace vyn::policy::access {

namespace {

// Terminal colour codes that coloured puts into its escape sequence: 36 is cyan, and 90 below is
// bright black, shown as grey.
constexpr int roster_home_node_colour = 36;
constexpr int roster_external_node_colour = 90;

// Names in order of first appearance, each once.
void push_once(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// Kind and value must both match, so a node and a subnet of the same name are counted apart.
// Values are compared byte for byte, unlike surface names.
std::size_t rules_naming(const std::vector<AccessRule>& rules, Subject::Kind kind, const std::string& value) {
    return static_cast<std::size_t>(std::count_if(rules.begin(), rules.end(), [&](const AccessRule& rule) {
        return rule.subject.kind == kind && rule.subject.value == value;
    }));
}

// Keeps the order in which the rules first name each subject; the roster's order within a group
// comes from here.
std::vector<std::string> subject_values(const std::vector<AccessRule>& rules, Subject::Kind kind) {
    std::vector<std::string> names;
    for (const auto& rule : rules)
        if (rule.subject.kind == kind) push_once(names, rule.subject.value);
    return names;
}

// Subnets, this node and other nodes: the part both rosters share.
std::vector<RosterItem> roster_common(const std::vector<AccessRule>& rules, const Modes& own_modes,
                                      const std::vector<CapturedSubnetModes>& captured,
                                      std::string_view node_name) {
    std::vector<RosterItem> items;

    // Subnets named by rules come first, then captured ones that no rule names. Rules for a and b
    // with captured rows for b and c give a, b, c: a may have no mode, b can have both parts, and
    // c has a count of 0.
    std::vector<std::string> subnets = subject_values(rules, Subject::Kind::SubnetWildcard);
    for (const auto& row : captured)
        push_once(subnets, row.subnet);
    for (const auto& name : subnets) {
        RosterSubnet item{name, std::nullopt, rules_naming(rules, Subject::Kind::SubnetWildcard, name)};
        // When several captured rows carry the same subnet, the first one supplies the mode.
        auto row = std::find_if(captured.begin(), captured.end(),
                                [&](const CapturedSubnetModes& r) { return r.subnet == name; });
        if (row != captured.end()) item.mode = modes_summary(row->modes);
        items.emplace_back(std::move(item));
    }

    // This node gets an item only when its own modes say something; rules alone do not produce
    // one.
    if (auto summary = modes_summary(own_modes))
        items.emplace_back(RosterHomeNode{std::string(node_name), std::move(*summary)});

    // Each name was taken from a rule, so the count here is at least 1.
    for (const auto& node : subject_values(rules, Subject::Kind::Node))
        items.emplace_back(RosterExternalNode{node, rules_naming(rules, Subject::Kind::Node, node)});
    return items;
}

// The reset at the end keeps the colour from running into the following text. With colour off the
// text comes back without any escape bytes.
std::string coloured(std::string text, int code, bool colour) {
    if (!colour) return text;
    return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

}  // namespace

nlohmann::ordered_json roster_item_json(const RosterItem& item) {
    return proto::encode_value(item);
}

// An open entry on a surface that is on by default is marked as pinned, so that it can be told
// from the "(default)" phrase modes_summary uses for a surface without an entry.
std::string surface_mode_phrase(std::string_view surface, AccessMode mode) {
    if (mode == AccessMode::Open && surface_on_by_default(surface))
        return fmt::format("{} open (pinned)", surface);
    return fmt::format("{} {}", surface, store::access_mode_word(mode));
}

// Single surfaces are phrased first, and the general mode goes in front with the phrases in
// brackets. With all closed, an open entry for X and Y on by default, the text is the word for
// closed, then X with its mode and "Y open (default)" in the brackets. Without a general mode the
// phrases stand alone, and with neither there is no summary.
std::optional<std::string> modes_summary(const Modes& modes) {
    std::vector<std::string> phrases;
    for (const auto& [surface, mode] : modes.per_surface)
        phrases.push_back(surface_mode_phrase(surface, mode));
    // A closed general mode does not reach surfaces that are on by default, as modes_mode_for
    // shows, so those without an entry are listed as exceptions. An unset general mode compares
    // unequal to Closed and skips this step.
    if (modes.all == AccessMode::Closed)
        for (const auto& row : surface_table())
            if (row.on_by_default && !surface_mode(modes, row.name))
                phrases.push_back(fmt::format("{} open (default)", row.name));

    if (!modes.all) {
        if (phrases.empty()) return std::nullopt;
        return fmt::format("{}", fmt::join(phrases, ", "));
    }
    const std::string_view word = store::access_mode_word(*modes.all);
    if (phrases.empty()) return std::string(word);
    return fmt::format("{} ({})", word, fmt::join(phrases, ", "));
}

std::string rule_count_phrase(std::size_t count) {
    if (count == 1) return "1 access rule";
    return fmt::format("{} access rules", count);
}

// Rules about sender endpoints give no item here, because the shared part collects subnets and
// nodes only; access_effect_roster is the one that lists them.
std::vector<RosterItem> node_access_roster(const NodeAcl& node,
                                           const std::vector<CapturedSubnetModes>& captured,
                                           std::string_view node_name) {
    return roster_common(node.rules, node.modes, captured, node_name);
}

std::vector<RosterItem> access_effect_roster(const std::vector<AccessRule>& rules, const Modes& modes,
                                             const std::vector<CapturedSubnetModes>& captured,
                                             std::string_view node_name, const EndpointLocations& locations) {
    std::vector<RosterItem> items = roster_common(rules, modes, captured, node_name);
    for (const auto& id : subject_values(rules, Subject::Kind::SenderEndpoint)) {
        RosterEndpoint item{id, std::nullopt, {}, rules_naming(rules, Subject::Kind::SenderEndpoint, id)};
        // A missing location is not an error: the item then carries just the id and its rule
        // count.
        if (auto at = locations.find(id); at != locations.end()) {
            item.node = at->second.node;
            item.shared_subnets = at->second.shared_subnets;
        }
        items.emplace_back(std::move(item));
    }
    return items;
}

std::string roster_item_line(const RosterItem& item, bool colour) {
    // The flag is a member because a local struct cannot use the enclosing function's parameter.
    struct Line {
        bool colour;
        std::string operator()(const RosterSubnet& s) const {
            std::string text = s.subnet;
            if (s.mode) text += fmt::format(" - mode: {}", *s.mode);
            // Subnets are the one kind that can have no rules, so a zero count is left out here
            // while the other lines print theirs unconditionally.
            if (s.rules != 0) text += fmt::format(" - {}", rule_count_phrase(s.rules));
            return text;
        }
        std::string operator()(const RosterHomeNode& h) const {
            return coloured(fmt::format("{} - mode: {}", h.node, h.mode), roster_home_node_colour, colour);
        }
        std::string operator()(const RosterExternalNode& n) const {
            return coloured(fmt::format("{} - {}", n.node, rule_count_phrase(n.rules)),
                            roster_external_node_colour, colour);
        }
        // An endpoint ep1 on node n1 that shares lab and home and is named by two rules prints as:
        // ep1@n1 (lab, home) - 2 access rules.
        std::string operator()(const RosterEndpoint& e) const {
            std::string text = e.id;
            if (e.node) text += fmt::format("@{}", *e.node);
            if (!e.shared_subnets.empty()) text += fmt::format(" ({})", fmt::join(e.shared_subnets, ", "));
            text += fmt::format(" - {}", rule_count_phrase(e.rules));
            return text;
        }
    };
    // The visitor needs an overload for each alternative of the item, so a new kind needs one here
    // as well as a word in the tagged union.
    return std::visit(Line{colour}, item);
}

// The header and each item end in a newline, the last one included. An empty list prints an
// explanation in place of items, so the output is never a bare header.
std::string render_access_roster(std::string_view header, const std::vector<RosterItem>& items, bool colour) {
    std::string out(header);
    out += '\n';
    if (items.empty()) {
        out += "  (no ruled access entities — every decision comes from open fallbacks)\n";
        return out;
    }
    for (const auto& item : items) {
        out += "  ";
        out += roster_item_line(item, colour);
        out += '\n';
    }
    return out;
}

// Returns the sender endpoints as the rules name them, endpoint rules first and node rules after.
// An id named by two rules appears twice; subject_values is the variant without repeats.
std::vector<std::string> access_rule_subjects(const AccessStore& store) {
    std::vector<std::string> out;
    auto take = [&out](const std::vector<AccessRule>& rules) {
        for (const auto& rule : rules)
            if (rule.subject.kind == Subject::Kind::SenderEndpoint) out.push_back(rule.subject.value);
    };
    for (const auto& acl : store.endpoints)
        take(acl.rules);
    take(store.node.rules);
    return out;
}

}  // namespace vyn::policy::access
