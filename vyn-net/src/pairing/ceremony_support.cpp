#include "vyn/net/pairing/ceremony_support.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace vyn::net {

CeremonyCode::CeremonyCode(std::uint32_t code) {
    auto digits = digits_.expose_mut();
    for (std::size_t i = digits.size(); i-- > 0; code /= 10)
        digits[i] = static_cast<std::uint8_t>('0' + code % 10);
}

CeremonyCode ceremony_code_text(const TotpSeed& seed, std::uint64_t step) {
    return CeremonyCode(totp_code(seed, step, TOTP_DIGITS));
}

void apply_seed_roster(store::RosterStore& roster, std::string_view subnet,
                       std::span<const store::RosterEntry> members,
                       std::span<const store::Tombstone> tombstones) {
    std::vector<store::RosterEntry> named(members.begin(), members.end());
    for (auto& entry : named)
        entry.subnet = std::string(subnet);
    store::roster_merge_entries(roster, named);

    // The store's own add looks the pair up with a pass over every tombstone;
    // a Seed may carry thousands, so the held keys are indexed once.
    std::unordered_set<std::string> held;
    for (const auto& t : roster.tombstones)
        if (t.subnet == subnet) held.insert(t.pubkey_hex);
    for (const auto& t : tombstones)
        if (held.insert(t.pubkey_hex).second)
            roster.tombstones.push_back(store::Tombstone{t.pubkey_hex, std::string(subnet), t.stamp});
}

}  // namespace vyn::net
