/*
 * Turns what a user typed, or left out, into a choice among the nodes that hold an endpoint, and
 * builds the names and rows shown for them. A qualifier is tested against node ids and labels, the
 * matches are collected, and their number decides between found, not found and ambiguous. Choosing
 * targets for a status change works in a similar way, but first sets offline nodes aside. Nothing
 * here keeps state or changes a registry.
 */
#include "vyn/net/registry/registry_resolve.hpp"

#include <algorithm>

namespace vyn::net::registry {

namespace {

constexpr std::string_view registry_ellipsis = "\u2026";

// Folds only A to Z and ignores the locale, so bytes of multi-byte characters pass unchanged and
// must match exactly.
constexpr char registry_ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool registry_equal_ascii_case(std::string_view a, std::string_view b) {
    // Comparing the sizes first also keeps std::equal from reading past the end of `b`.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return registry_ascii_lower(x) == registry_ascii_lower(y);
           });
}

bool registry_is_blank(std::string_view text) {
    // Blank: nothing left once white space is trimmed at both ends (ASCII
    // white space and the common Unicode spaces a label might hold).
    std::size_t i = 0;
    // Each pass either skips one whole space character or returns false at the first other
    // character, so empty text counts as blank.
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            ++i;
            continue;
        }
        const std::string_view rest = text.substr(i);
        static constexpr std::string_view wide_spaces[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                                           "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                                           "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                                           "\u2029", "\u202F", "\u205F", "\u3000"};
        bool matched = false;
        for (std::string_view space : wide_spaces)
            if (rest.starts_with(space)) {
                // Steps over the whole encoded character, 2 bytes for U+00A0 and 3 for U+3000 in
                // UTF-8, so the next pass starts on a character boundary.
                i += space.size();
                matched = true;
                break;
            }
        if (!matched) return false;
    }
    return true;
}

}  // namespace

// A blank label is treated like a missing one, which avoids a name that shows only spaces before
// the brackets. A label "desk" gives "desk (", the short id, an ellipsis and ")".
std::string node_display_name(std::string_view node_id, std::optional<std::string_view> label) {
    std::string out;
    if (label && !registry_is_blank(*label)) {
        out.append(*label);
        out += " (";
        out += proto::short_id(node_id);
        out += registry_ellipsis;
        out += ')';
        return out;
    }
    out = proto::short_id(node_id);
    out += registry_ellipsis;
    return out;
}

bool node_matches_qualifier(std::string_view node_id, std::optional<std::string_view> label,
                            std::string_view qualifier) {
    // Without this check an empty qualifier would be a prefix of every node id and match them all.
    if (qualifier.empty()) return false;
    // A node id matches on a prefix of any length, so "ab" matches an id that starts with "AB12".
    // The label below has to match in full.
    if (node_id.size() >= qualifier.size() &&
        registry_equal_ascii_case(node_id.substr(0, qualifier.size()), qualifier))
        return true;
    return label && registry_equal_ascii_case(*label, qualifier);
}

bool instance_matches_qualifier(const Instance& instance, std::string_view qualifier) {
    return node_matches_qualifier(
        instance.node,
        instance.node_label ? std::optional<std::string_view>(*instance.node_label) : std::nullopt,
        qualifier);
}

// Without a qualifier the local node wins, then a sole candidate; otherwise the choice is
// ambiguous. With candidates on A and B, local node B selects B, while local node C gets both
// listed. A qualifier switches off the preference for the local node, so two matches are ambiguous
// even if one is local.
InstanceResolution instance_select(std::span<const Instance* const> candidates,
                                   std::optional<std::string_view> qualifier, std::string_view local_node) {
    if (!qualifier) {
        for (const Instance* candidate : candidates)
            if (candidate->node == local_node) return InstanceFound{*candidate, std::nullopt};
        if (candidates.empty()) return InstanceNotFound{};
        if (candidates.size() == 1) return InstanceFound{*candidates.front(), std::nullopt};
        InstanceAmbiguous out;
        // Full node ids are listed here, whereas the branch with a qualifier lists short ones.
        for (const Instance* candidate : candidates)
            out.nodes.push_back(candidate->node);
        return out;
    }
    std::vector<const Instance*> matching;
    for (const Instance* candidate : candidates)
        if (instance_matches_qualifier(*candidate, *qualifier)) matching.push_back(candidate);
    if (matching.empty()) return InstanceNotFound{};
    if (matching.size() == 1) return InstanceFound{*matching.front(), std::nullopt};
    InstanceAmbiguous out{std::string(*qualifier), {}};
    for (const Instance* candidate : matching)
        out.nodes.push_back(proto::short_id(candidate->node));
    return out;
}

InstanceResolution instance_select(std::span<const Instance> candidates,
                                   std::optional<std::string_view> qualifier, std::string_view local_node) {
    // Points at the caller's instances, so both overloads share one set of rules without copying
    // rows.
    std::vector<const Instance*> pointers;
    pointers.reserve(candidates.size());
    for (const Instance& candidate : candidates)
        pointers.push_back(&candidate);
    return instance_select(std::span<const Instance* const>(pointers), qualifier, local_node);
}

// With A Dormant, B Active and target Dormant, the answer is Already with A when one node is
// enough, and Single with B when `require_all` is set.
RestTarget rest_target_select(std::span<const std::pair<std::string, Status>> pairs, bool require_all,
                              Status target) {
    std::vector<std::string> in_target;
    std::vector<std::string> others;
    for (const auto& [node, status] : pairs) {
        if (!instance_status_not_offline(status)) continue;
        (status == target ? in_target : others).push_back(node);
    }
    // This has to come before the test for done: with `require_all` set, an empty `others` would
    // otherwise read as everything being in the target state.
    if (in_target.empty() && others.empty()) return {RestTarget::Kind::NoInstance, {}};
    const bool done = require_all ? others.empty() : !in_target.empty();
    if (done) return {RestTarget::Kind::Already, std::move(in_target)};
    // At this point `others` holds at least one node, because both ways of failing the test above
    // imply it.
    if (others.size() == 1) return {RestTarget::Kind::Single, std::move(others)};
    return {RestTarget::Kind::Several, std::move(others)};
}

// The label comes from the caller, not from the instance's own node_label.
RegistryEndpointRow registry_endpoint_row(std::string_view endpoint_id, const Instance& instance,
                                          std::optional<std::string> label) {
    return RegistryEndpointRow{
        .endpoint_id = std::string(endpoint_id),
        .node = instance.node,
        .status = instance.status,
        .resources = instance.resources,
        .label = std::move(label),
        .bound = instance.bound,
        .controller_node = instance.controller_node,
        .harness_only = instance.harness_only,
        .endpoint_type = instance.endpoint_type,
        .epoch = instance.epoch,
        .adapter = instance.adapter,
        .recent_projects = instance.recent_projects,
        .controlled = instance.controlled,
    };
}

}  // namespace vyn::net::registry
