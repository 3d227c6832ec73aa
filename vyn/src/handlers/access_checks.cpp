// The access commands' small checks and words: DISCOVER reachability, the
// FORK-without-DISCOVER finding and its knock hint, subject phrases, and the
// shared handler pieces beside them.
#include "vyn/cli/handlers/access_checks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/msg/roster.hpp"
#include "vyn/net/registry/registry_resolve.hpp"
#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/policy/access/access_evaluate.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"

namespace vyn::cli {

namespace {

bool ac_live_member(const store::RosterStore& roster, std::string_view subnet, std::string_view node) {
    const bool member = std::any_of(roster.members.begin(), roster.members.end(), [&](const auto& m) {
        return m.subnet == subnet && m.pubkey_hex == node;
    });
    if (!member) return false;
    return std::none_of(roster.tombstones.begin(), roster.tombstones.end(),
                        [&](const auto& t) { return t.subnet == subnet && t.pubkey_hex == node; });
}

std::string ac_trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

bool node_can_resolve(const policy::access::AccessStore& access, std::string_view endpoint, std::string_view node,
                      const store::RosterStore& roster, const store::SubnetStore& subnets) {
    policy::access::AccessRequest request;
    request.endpoint = std::string(endpoint);
    request.surface = "DISCOVER";
    request.sender_node = std::string(node);
    request.sender_is_agent = policy::access::origin_is_agent(std::nullopt);
    for (const auto& record : store::subnet_records_iter(subnets))
        if (ac_live_member(roster, record.name, node)) request.shared_subnets.push_back(record.name);
    return policy::access::access_evaluate(access, request).allowed;
}

ForkWithoutResolve fork_without_resolve(const policy::access::AccessStore& access, std::string_view endpoint,
                                        const policy::access::AccessRule& rule, const store::RosterStore& roster,
                                        const store::SubnetStore& subnets) {
    if (rule.decision != policy::access::RuleDecision::Allow || rule.surfaces.empty() ||
        !policy::access::rule_covers_surface(rule, "FORK") || policy::access::rule_covers_surface(rule, "DISCOVER"))
        return std::monostate{};
    using Kind = policy::access::Subject::Kind;
    switch (rule.subject.kind) {
        case Kind::SenderEndpoint:
            return std::monostate{};
        case Kind::Node:
            if (node_can_resolve(access, endpoint, rule.subject.value, roster, subnets)) return std::monostate{};
            return BlindNode{rule.subject.value};
        case Kind::SubnetWildcard: {
            BlindSubnetMembers found{rule.subject.value, {}, 0};
            for (const auto& member : roster.members) {
                if (member.subnet != rule.subject.value) continue;
                ++found.members;
                if (!node_can_resolve(access, endpoint, member.pubkey_hex, roster, subnets))
                    found.blind.push_back(member.pubkey_hex);
            }
            if (found.blind.empty()) return std::monostate{};
            return found;
        }
    }
    return std::monostate{};
}

std::vector<std::string> knock_fork_resolve_hint(const policy::knock::Knock& knock,
                                                 const policy::access::AccessStore& access,
                                                 const std::vector<std::string>& surfaces,
                                                 const store::RosterStore& roster,
                                                 const store::SubnetStore& subnets) {
    policy::access::AccessRule proposed;
    proposed.subject = policy::access::Subject::node(knock.knocker_node);
    proposed.surfaces = surfaces;
    proposed.decision = policy::access::RuleDecision::Allow;
    if (std::holds_alternative<std::monostate>(fork_without_resolve(access, knock.target, proposed, roster, subnets)))
        return {};
    std::vector<std::string> pair = surfaces;
    pair.emplace_back("DISCOVER");
    return {fmt::format("      NOTE: {} asks to FORK {} but would still be unable to RESOLVE it — forking takes "
                        "the pair.",
                        knock.knocker, knock.target),
            fmt::format("      approve the pair instead: vyn knock approve {} --surfaces {}", knock.id,
                        fmt::join(pair, ","))};
}

std::string access_subject_phrase(const policy::access::Subject& subject) {
    using Kind = policy::access::Subject::Kind;
    switch (subject.kind) {
        case Kind::SenderEndpoint:
            return fmt::format("sender `{}`", subject.value);
        case Kind::Node:
            return fmt::format("machine {}", net::registry::node_display_name(subject.value, std::nullopt));
        case Kind::SubnetWildcard:
            return fmt::format("any member of subnet `{}`", subject.value);
    }
    return {};
}

std::string description_suffix(const std::optional<std::string>& preferred,
                               const std::optional<std::string>& fallback) {
    std::string text = preferred ? ac_trim(*preferred) : std::string();
    if (text.empty() && fallback) text = ac_trim(*fallback);
    if (text.empty()) return {};
    return fmt::format(" — {}", text);
}

std::optional<std::string> install_default_dir() {
    auto home = store::home_dir();
    if (!home) return std::nullopt;
    return (*home / "bin").string();
}

std::optional<std::string> endpoint_holder_node_in(const std::filesystem::path& home, std::string_view endpoint) {
    for (const auto& row : msg::roster_enumerate_in(store::endpoint_root_dir_in(home))) {
        if (row.id != endpoint) continue;
        auto key = store::node_key_load_or_create_at(store::node_key_path_in(home));
        if (!key) return std::nullopt;
        return proto::public_key_hex(key->public_key());
    }
    const auto subnets = store::subnet_store_read(store::subnet_path_in(home));
    const auto snapshot = net::registry::roster_snapshot_read(store::registry_dir_in(home));
    for (const auto& record : store::subnet_records_iter(subnets)) {
        auto registry = snapshot.find(record.name);
        if (registry == snapshot.end()) continue;
        auto instances = registry->second.by_id.find(endpoint);
        if (instances == registry->second.by_id.end() || instances->second.empty()) continue;
        return instances->second.front().node;
    }
    return std::nullopt;
}

std::optional<std::string> endpoint_holder_node(std::string_view endpoint) {
    auto home = store::home_dir();
    if (!home) return std::nullopt;
    return endpoint_holder_node_in(*home, endpoint);
}

}  // namespace vyn::cli
