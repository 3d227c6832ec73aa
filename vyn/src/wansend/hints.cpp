#include "vyn/cli/wansend/hints.hpp"

#include <fmt/format.h>

#include <set>

#include "vyn/policy/access/access_roster.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/contacts/contacts.hpp"
#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/store/home.hpp"

namespace vyn::cli::wansend {

std::string_view contact_relation_word(ContactRelation relation) {
    switch (relation) {
        case ContactRelation::InvitedOutbound:
            return "invited-outbound";
        case ContactRelation::AdmitsInbound:
            return "admits-inbound";
        case ContactRelation::RecentTraffic:
            return "recent-traffic";
    }
    return "admits-inbound";
}

std::string age_text(std::uint64_t age_ms) {
    constexpr std::uint64_t minute = 60'000, hour = 3'600'000, day = 86'400'000;
    if (age_ms < minute) return "just now";
    if (age_ms < hour) return fmt::format("{}m ago", age_ms / minute);
    if (age_ms < day) return fmt::format("{}h ago", age_ms / hour);
    return fmt::format("{}d ago", age_ms / day);
}

namespace {

void hints_from_access(const std::filesystem::path& home, std::vector<KnownPeerHint>& out) {
    // A store that does not load is a husk naming no one.
    const auto access = policy::access::access_store_load_or_husk_at(store::access_path_in(home));
    for (auto& name : policy::access::access_rule_subjects(access))
        out.push_back(KnownPeerHint{std::move(name), "this node's own rules name them", std::nullopt,
                                    ContactRelation::AdmitsInbound});
}

void hints_from_traffic(const std::filesystem::path& home, std::uint64_t now_ms,
                        std::vector<KnownPeerHint>& out) {
    namespace contacts = policy::contacts;
    for (const auto& row : contacts::contact_ledger_load(home).rows) {
        const std::uint64_t age = row.last_seen_ms > now_ms ? 0 : now_ms - row.last_seen_ms;
        if (age > contacts::contact_max_age_ms) continue;
        const std::string_view direction =
            row.direction == contacts::ContactDirection::Outbound ? "outbound" : "inbound";
        out.push_back(KnownPeerHint{row.endpoint, fmt::format("{} traffic {}", direction, age_text(age)),
                                    row.node.empty() ? std::nullopt : std::optional<std::string>(row.node),
                                    ContactRelation::RecentTraffic});
    }
}

void hints_from_knocks(const std::filesystem::path& home, std::vector<KnownPeerHint>& out) {
    namespace knock = policy::knock;
    auto loaded = knock::knock_store_load_at(store::knocks_path_in(home));
    if (!loaded) return;
    std::set<std::string, std::less<>> answered;
    for (const auto& pre : loaded->pre_auths)
        if (pre.kind == knock::PreAuthKey::Knock && pre.consumed) answered.insert(pre.key_id);
    for (const auto& k : loaded->knocks) {
        if (!k.outbound) continue;
        std::string detail;
        if (k.target_node && answered.contains(k.id))
            detail = "we knocked them; they approved (answer receipt proven here)";
        else if (k.target_node)
            detail = "we knocked them; no answer has reached this node";
        else if (k.receipt_ms)
            detail = "we knocked them; they approved";
        else if (k.state == knock::KnockState::Denied)
            detail = "we knocked them; they declined";
        else
            detail = "we knocked them; not answered yet";
        out.push_back(KnownPeerHint{k.target, std::move(detail), k.target_node, ContactRelation::InvitedOutbound});
    }
}

}  // namespace

std::vector<KnownPeerHint> known_peer_hints(const std::filesystem::path& home, std::uint64_t now_ms) {
    std::vector<KnownPeerHint> out;
    hints_from_access(home, out);
    hints_from_traffic(home, now_ms, out);
    hints_from_knocks(home, out);
    return out;
}

}  // namespace vyn::cli::wansend
