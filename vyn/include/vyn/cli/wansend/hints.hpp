// Known-peer hints: what this node knows of endpoints that no shared subnet
// lists (its own access rules name them, it exchanged messages with them in
// the last 14 days, it knocked on them), as one list of rows. The cross-node
// frame routes by them when the registries know nothing; the endpoint listing
// shows them. Only stored records are read, and a store that cannot be read
// counts as empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::cli::wansend {

enum class ContactRelation { InvitedOutbound, AdmitsInbound, RecentTraffic };
// "invited-outbound", "admits-inbound", "recent-traffic".
std::string_view contact_relation_word(ContactRelation relation);

struct KnownPeerHint {
    std::string name;  // the endpoint id
    std::string detail;
    std::optional<std::string> node;
    ContactRelation relation = ContactRelation::AdmitsInbound;
    bool operator==(const KnownPeerHint&) const = default;
};

// Access rows, then traffic rows, then knock rows, each in store order.
std::vector<KnownPeerHint> known_peer_hints(const std::filesystem::path& home, std::uint64_t now_ms);

// "just now", "{n}m ago", "{n}h ago", "{n}d ago" (whole units, rounded down).
std::string age_text(std::uint64_t age_ms);

}  // namespace vyn::cli::wansend
