// The member's code text (zero-padded, at the joiner's step) and the merge
// of a roster handed over in a Seed frame.
#include "vyn/net/pairing/ceremony_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyn::net {
namespace {

// Label and machine id are derived from the key, so a mixed-up entry shows at once. The last
// argument is the epoch that decides which of two entries wins.
store::RosterEntry member(std::string key, std::string subnet, std::uint64_t lease) {
    store::RosterEntry e;
    e.pubkey_hex = std::move(key);
    e.subnet = std::move(subnet);
    e.label = "node " + e.pubkey_hex;
    e.machine_id = "m-" + e.pubkey_hex;
    e.last_seen = "1700000000";
    e.lease_epoch = lease;
    return e;
}

TEST(CeremonyCodeText, SixDigitsZeroPadded) {
    TotpSeed seed{};
    // The key and times of the RFC 6238 test vectors; the codes are the last six of their eight
    // digits, so 94287082 becomes 287082. Four of them begin with a zero or keep one inside, and a
    // number printed without padding would lose the leading one.
    const std::string_view ascii = "12345678901234567890";
    std::copy(ascii.begin(), ascii.end(), seed.begin());
    struct Case {
        std::uint64_t unix_secs;
        std::string_view code;
    };
    for (const Case& c : std::vector<Case>{{59, "287082"},
                                           {1111111109, "081804"},
                                           {1111111111, "050471"},
                                           {1234567890, "005924"},
                                           {2000000000, "279037"},
                                           {20000000000, "353130"}}) {
        EXPECT_EQ(ceremony_code_text(seed, totp_step(c.unix_secs).step).text(), c.code) << c.unix_secs;
    }
}

TEST(ApplySeedRoster, MergesByKeyAndSubnetAndSkipsHeldTombstones) {
    store::RosterStore roster;
    roster.members = {member("aa", "lab", 5), member("aa", "other", 1), member("cc", "lab", 2)};
    roster.tombstones = {store::Tombstone{"t1", "lab", "100"}, store::Tombstone{"t2", "other", "100"}};
    const store::RosterStore before = roster;

    // The incoming entries name no subnet: the merge must file them under the subnet of the
    // ceremony.
    auto same_epoch = member("aa", "", 5);
    same_epoch.label = "renamed at the same epoch";
    auto newer = member("cc", "", 3);
    newer.label = "renamed at a newer epoch";
    const std::vector<store::RosterEntry> incoming = {same_epoch, newer, member("bb", "", 0)};
    const std::vector<store::Tombstone> incoming_tombs = {
        {"t1", "", "200"},  // held for lab: kept with its own stamp
        {"t2", "", "200"},  // held only for another subnet: added for lab
        {"t3", "", "300"},
        {"t3", "", "301"},  // twice in one frame: once
    };
    apply_seed_roster(roster, "lab", incoming, incoming_tombs);

    ASSERT_EQ(roster.members.size(), 4u);
    EXPECT_EQ(roster.members[0], before.members[0]);  // equal epochs keep the stored entry
    // The same key in another subnet stays untouched, since entries are matched by key and subnet
    // together.
    EXPECT_EQ(roster.members[1], before.members[1]);
    EXPECT_EQ(roster.members[2].label, "renamed at a newer epoch");
    EXPECT_EQ(roster.members[2].subnet, "lab");
    EXPECT_EQ(roster.members[3], member("bb", "lab", 0));

    // Held tombstones keep their place and stamp, new ones follow in the order received, and for
    // the repeated t3 the first stamp, 300, stays.
    const std::vector<store::Tombstone> expected_tombs = {
        {"t1", "lab", "100"}, {"t2", "other", "100"}, {"t2", "lab", "200"}, {"t3", "lab", "300"}};
    EXPECT_EQ(roster.tombstones, expected_tombs);
}

}  // namespace
}  // namespace vyn::net
