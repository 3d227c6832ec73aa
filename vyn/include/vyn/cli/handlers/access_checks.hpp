// Small checks and words of the access commands: whether a node may find
// (DISCOVER) an endpoint, the rule that lets a node FORK an endpoint it cannot
// find, the knock list's hint about it, and how a rule's subject is named.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/policy/access/access_records.hpp"
#include "vyn/policy/knock/knock_records.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::cli {

// Whether `node` may DISCOVER `endpoint`, weighing only the subnets (in the
// subnet store's order) in which the roster holds the node as a live member.
bool node_can_resolve(const policy::access::AccessStore& access, std::string_view endpoint,
                      std::string_view node, const store::RosterStore& roster, const store::SubnetStore& subnets);

struct BlindNode {
    std::string node;
    bool operator==(const BlindNode&) const = default;
};
struct BlindSubnetMembers {
    std::string subnet;
    std::vector<std::string> blind;  // members that cannot DISCOVER, in roster order
    std::size_t members = 0;         // the subnet's roster members
    bool operator==(const BlindSubnetMembers&) const = default;
};
using ForkWithoutResolve = std::variant<std::monostate, BlindNode, BlindSubnetMembers>;

// An allow rule that covers FORK and not DISCOVER (an empty list covers both),
// whose node or subnet members cannot DISCOVER `endpoint`.
ForkWithoutResolve fork_without_resolve(const policy::access::AccessStore& access, std::string_view endpoint,
                                        const policy::access::AccessRule& rule, const store::RosterStore& roster,
                                        const store::SubnetStore& subnets);

// Two lines (six spaces in) for a pending knock asking FORK of a target its
// node cannot DISCOVER; none otherwise.
std::vector<std::string> knock_fork_resolve_hint(const policy::knock::Knock& knock,
                                                 const policy::access::AccessStore& access,
                                                 const std::vector<std::string>& surfaces,
                                                 const store::RosterStore& roster,
                                                 const store::SubnetStore& subnets);

// "sender `a1`", "machine 1a2b3c4d…", "any member of subnet `lab`".
std::string access_subject_phrase(const policy::access::Subject& subject);

// " — <text>" of the trimmed preferred text, else of the trimmed fallback;
// empty when both are blank.
std::string description_suffix(const std::optional<std::string>& preferred,
                               const std::optional<std::string>& fallback);

// `<home>/bin`, the default of `vyn install --dir`; none without a home.
std::optional<std::string> install_default_dir();

// The node that holds `endpoint`: this node for a local perch, else the first
// instance of it in the newest registry snapshot (subnets in store order).
std::optional<std::string> endpoint_holder_node(std::string_view endpoint);
std::optional<std::string> endpoint_holder_node_in(const std::filesystem::path& home, std::string_view endpoint);

}  // namespace vyn::cli
