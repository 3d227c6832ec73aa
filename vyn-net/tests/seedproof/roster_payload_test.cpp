// The roster and seed-sharing payloads (exact bytes, round trips, every way
// a peer's body is refused), the lease heal of this node's own rows, and the
// learning of peer addresses from received rows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vyn/net/seedproof/payload.hpp"
#include "vyn/net/seedproof/roster_exchange.hpp"
#include "vyn/net/seedproof/seed_share.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::net {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Ids are full public keys in hex, because the roster reader refuses an address whose id is no
// node key; a short made-up id would make a body fail for the wrong reason.
const std::string kSelf = "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c";
const std::string kPeer = "8139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394";
const std::string kOther = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The key order matters: `ordered_json` writes keys as they were inserted, and "id" before "addrs"
// is the order that the canonical record has when dumped.
Json addr_of(const std::string& id, std::string ip = "192.0.2.7:4433") {
    return Json{{"id", id}, {"addrs", Json::array({Json{{"Ip", std::move(ip)}}})}};
}

// Label, mid and timestamp are the same in each row, so tests vary only what they are about: key,
// subnet, lease and whether there is an address.
store::RosterEntry row(std::string pubkey, std::string subnet, std::uint64_t lease,
                       std::optional<Json> address = std::nullopt) {
    return store::RosterEntry{std::move(pubkey),  std::move(subnet), "host", "mid",
                              std::move(address), "1700000000",      lease};
}

// A member's fields written out by hand, to build bodies the encoder would not.
proto::Bytes member_bytes(std::string_view address_field) {
    proto::Bytes b;
    // Fields go out in wire order with no names or tags between them, so swapping two of these
    // calls would still give a readable body with the values in the wrong fields.
    payload_put_text(b, kPeer);
    payload_put_text(b, "lab");
    payload_put_text(b, "label");
    payload_put_text(b, "mid");
    payload_put_text(b, address_field);
    payload_put_text(b, "1700000000");
    payload_put_u64(b, 7);
    return b;
}

// A whole roster body: a member count of 1, the member, then a tombstone count of 0. Both counts
// are required, even when a list is empty.
proto::Bytes one_member_body(std::string_view address_field) {
    proto::Bytes b;
    payload_put_u32(b, 1);
    auto m = member_bytes(address_field);
    b.insert(b.end(), m.begin(), m.end());
    payload_put_u32(b, 0);
    return b;
}

TEST(RosterPayload, RoundTripsRowsAndTombstonesInOrder) {
    RosterRows rows;
    rows.members = {row(kPeer, "lab", 9, addr_of(kPeer)), row(kSelf, "lab", 3), row(kOther, "ops", 1)};
    // The larger key comes first, so a reader that sorted tombstones by key would fail the
    // comparison below.
    rows.tombstones = {{kOther, "lab", "1700000001"}, {kPeer, "ops", "17"}};
    auto back = roster_payload_decode(roster_payload_encode(rows));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, rows);

    // Two four-byte counts of zero: an empty roster is eight bytes, not an empty body, which the
    // refusal test below rejects.
    EXPECT_EQ(roster_payload_encode(RosterRows{}), (proto::Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(roster_payload_decode(proto::Bytes{0, 0, 0, 0, 0, 0, 0, 0}), RosterRows{});
}

TEST(RosterPayload, AddressesTravelAsTheirCanonicalRecord) {
    // Two addresses out of order and repeated: the reader keeps one canonical form.
    const std::string text =
        R"({"addrs":[{"Ip":"192.0.2.9:1"},{"Ip":"192.0.2.7:1"},{"Ip":"192.0.2.9:1"}],"id":")" + kPeer +
        R"(","extra":1})";
    auto rows = roster_payload_decode(one_member_body(text));
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->members.at(0).address);
    // Three addresses become two, sorted, with "id" moved to the front and the unknown "extra"
    // dropped. Rows that differ only in such details thus end up with the same stored address.
    EXPECT_EQ(rows->members[0].address->dump(),
              R"({"id":")" + kPeer + R"(","addrs":[{"Ip":"192.0.2.7:1"},{"Ip":"192.0.2.9:1"}]})");

    auto bare = roster_payload_decode(one_member_body(""));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->members.at(0).address, std::nullopt) << "an empty field is a row without address";
}

// Decoding is all or nothing: one bad member, text or address gives no roster at all, never the
// rows that could still be read.
TEST(RosterPayload, RefusesWhatIsNotOneWholeRoster) {
    proto::Bytes trailing = roster_payload_encode(RosterRows{{row(kPeer, "lab", 1)}, {}});
    trailing.push_back(0);
    proto::Bytes cut = roster_payload_encode(RosterRows{{row(kPeer, "lab", 1)}, {}});
    // The last four bytes are the tombstone count, so dropping five removes that count and the
    // final byte of the member's lease.
    cut.resize(cut.size() - 5);
    proto::Bytes bad_text = one_member_body("");
    // Four bytes of member count and four of text length come before the first character, which
    // puts it at offset 8.
    bad_text[4 + 4] = 0xFF;  // first byte of the pubkey text
    proto::Bytes huge_count{0xFF, 0xFF, 0xFF, 0xFF};
    // One member is announced, and its first text claims 4,294,967,280 bytes although the body
    // ends right after the length.
    proto::Bytes length_past_end{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xF0};
    // The brackets are balanced, so this is well-formed JSON, and an unknown field such as "x" is
    // otherwise dropped without complaint; only the depth is left to refuse it. The long "x" in
    // the table does the same for the size bound.
    std::string deep(200, '[');
    std::string deep_address =
        R"({"id":")" + kPeer + R"(","addrs":[],"x":)" + deep + std::string(200, ']') + "}";

    const std::vector<std::pair<const char*, proto::Bytes>> cases = {
        {"empty", {}},
        {"bytes after the tombstones", trailing},
        {"cut inside a member", cut},
        {"a text that is not utf-8", bad_text},
        {"a count past the body", huge_count},
        {"a length past the body", length_past_end},
        {"an address of five bytes that is no JSON", one_member_body("{{{{{")},
        {"an address that is JSON but no address record", one_member_body("[1,2]")},
        {"an address whose id is no node key", one_member_body(R"({"id":"abc"})")},
        {"an address nested past the bound", one_member_body(deep_address)},
        {"an address past its size bound",
         one_member_body(R"({"id":")" + kPeer + R"(","addrs":[],"x":")" + std::string(5000, 'a') + R"("})")},
    };
    for (const auto& [what, body] : cases)
        EXPECT_EQ(roster_payload_decode(body), std::nullopt) << what;
}

TEST(SeedSharePayload, RoundTripsAndRefusesMalformedBodies) {
    std::vector<SeedShareRecord> records;
    const proto::Bytes seed(20, 0x42), short_seed(19, 0x43);
    records.push_back({"lab", SecretBuffer(seed), 5});
    // The "admin:" prefix in the name is what tells an admin seed from a member seed; the record
    // has no separate field for it.
    records.push_back({"admin:lab", SecretBuffer(short_seed), 5});
    const proto::Bytes body = seed_share_encode(records);
    auto back = seed_share_decode(body);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0].name, "lab");
    EXPECT_TRUE(std::ranges::equal((*back)[0].seed.expose(), seed));
    EXPECT_EQ((*back)[1].seed.size(), 19u) << "the reader takes any length; storing is what refuses it";
    EXPECT_EQ((*back)[1].epoch, 5u);

    EXPECT_EQ(seed_share_encode({}), (proto::Bytes{0, 0, 0, 0}));
    proto::Bytes trailing = body;
    trailing.push_back(1);
    // 0xC3 opens a two-byte UTF-8 sequence, and the second byte is absent.
    proto::Bytes bad_name = seed_share_encode({{"\xC3", SecretBuffer(seed), 1}});
    // In order: no count at all, a count of 1 with no record behind it, a byte too many, a name
    // that is not UTF-8, and a body one byte short.
    for (const auto& bytes : {proto::Bytes{}, proto::Bytes{0, 0, 0, 1}, trailing, bad_name,
                              proto::Bytes(body.begin(), body.end() - 1)})
        EXPECT_EQ(seed_share_decode(bytes), std::nullopt);
}

// For each stale subnet the list gives the current seed, then the admin seed if this node holds
// one.
TEST(SeedShare, ListsCurrentThenAdminSeedsOfStaleSubnets) {
    std::array<std::uint8_t, 20> a{}, b{}, admin{};
    a.fill(1);
    b.fill(2);
    admin.fill(3);
    std::vector<SubnetSeed> seeds;
    seeds.push_back({"lab", SeedSecret(a), 5, std::nullopt, SeedSecret(admin)});
    seeds.push_back({"ops", SeedSecret(b), 2, std::nullopt, std::nullopt});
    const SeedMap map = seed_map_of(seeds);
    // Results follow the order of the names asked for, not the order in which the seeds are
    // stored. "gone" has no seed and adds nothing, and "ops" has no admin seed, so three names
    // still give three records.
    auto list = seed_share_list({"ops", "gone", "lab"}, map);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "ops");
    EXPECT_EQ(list[0].epoch, 2u);
    EXPECT_EQ(list[1].name, "lab");
    EXPECT_EQ(list[2].name, "admin:lab");
    EXPECT_EQ(list[2].epoch, 5u) << "an admin seed carries its subnet's member epoch";
    EXPECT_TRUE(std::ranges::equal(list[2].seed.expose(), admin));
    EXPECT_TRUE(seed_share_list({}, map).empty());
}

// A peer's seed is applied only for a subnet whose proof succeeded on this connection's terms,
// given here as `verified`; the check comes before either hook is called.
TEST(SeedShare, OnlyVerifiedSubnetsReachTheHooks) {
    std::vector<std::string> calls;
    SeedProofHooks hooks;
    // Both hooks record their call and return true, so a false result below can only come from
    // `seed_share_apply` itself.
    hooks.apply_member_seed = [&](std::string_view s, std::span<const std::uint8_t>, std::uint64_t e) {
        calls.push_back(fmt::format("member {} {}", s, e));
        return true;
    };
    hooks.apply_admin_seed = [&](std::string_view s, std::span<const std::uint8_t>, std::uint64_t e) {
        calls.push_back(fmt::format("admin {} {}", s, e));
        return true;
    };
    const proto::Bytes seed(20, 9);
    const std::set<std::string> verified = {"lab"};
    EXPECT_TRUE(seed_share_apply(hooks, {"lab", SecretBuffer(seed), 5}, verified));
    EXPECT_TRUE(seed_share_apply(hooks, {"admin:lab", SecretBuffer(seed), 5}, verified));
    EXPECT_FALSE(seed_share_apply(hooks, {"ops", SecretBuffer(seed), 5}, verified));
    // The verified set holds bare subnet names, so the prefix has to come off before the check:
    // "admin:ops" is judged as "ops", and "admin:" leaves an empty name that is not in the set.
    EXPECT_FALSE(seed_share_apply(hooks, {"admin:ops", SecretBuffer(seed), 5}, verified));
    EXPECT_FALSE(seed_share_apply(hooks, {"admin:", SecretBuffer(seed), 5}, verified));
    // Exactly two calls: the refused records reached no hook, and the admin hook was given "lab"
    // without the prefix.
    EXPECT_EQ(calls, (std::vector<std::string>{"member lab 5", "admin lab 5"}));
}

TEST(RosterSelfLeaseHeal, MovesTheCounterPastOurReplicatedLease) {
    test_support::TempDir dir;
    store::EpochCounter counter = store::epoch_open_at(dir.path / "epoch");
    ASSERT_TRUE(store::epoch_persist(counter, 12));
    // Opened again after the write, so the test starts from what the file holds rather than from a
    // value kept in memory.
    counter = store::epoch_open_at(dir.path / "epoch");
    store::RosterStore roster;
    // The highest lease among our own rows decides, across subnets: 40, not 7. The peer's 90
    // belongs to another node's counter and must not pull ours up, so the result is 40 + 1 = 41.
    roster.members = {row(kSelf, "lab", 40), row(kSelf, "ops", 7), row(kPeer, "lab", 90)};

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(roster_self_lease_heal(roster, kSelf, counter), 41u);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("EPOCH_FAST_FORWARD:12->41:"), std::string::npos);
    // The jump must be on disk as well as in memory, or a restart would fall back to 12 and
    // advertise leases older than those already out.
    EXPECT_EQ(test_support::read_file(dir.path / "epoch"), "41");
    EXPECT_EQ(roster_self_lease_heal(roster, kSelf, counter), 41u) << "already past: nothing moves";

    // A counter that cannot be persisted advertises what it has and says so.
    store::EpochCounter stuck{dir.path / "epoch-dir" / "epoch", 3};
    // A directory stands where the counter file should be, so the write cannot succeed.
    std::filesystem::create_directories(dir.path / "epoch-dir" / "epoch");
    ::testing::internal::CaptureStderr();
    // A lease that could not be saved is not advertised: the counter stays at 3 instead of jumping
    // to 41.
    EXPECT_EQ(roster_self_lease_heal(roster, kSelf, stuck), 3u);
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(line.starts_with("EPOCH_FAST_FORWARD_SKIP:" + kSelf +
                                 ": could not persist the jump past fleet lease 40: "))
        << line;
    // Only the start and the end of the line are compared; the reason for the failure lies between
    // them and is left open.
    EXPECT_NE(line.find(" — advertising at 3 until the next pass [REQ-ROSTER-SELF-LEASE-HEAL]"),
              std::string::npos)
        << line;
}

// Every exchange writes our own row back at the lease it advertised: that
// copy must not move the counter, or it climbs once per connection; a row
// whose content changed still needs a lease newer than the copies peers hold.
TEST(RosterSelfLeaseHeal, OurOwnLastRowMovesNothingAndAChangeRenews) {
    test_support::TempDir dir;
    store::EpochCounter counter = store::epoch_open_at(dir.path / "epoch");
    ASSERT_TRUE(store::epoch_persist(counter, 41));
    counter = store::epoch_open_at(dir.path / "epoch");
    store::RosterStore roster;
    // Counter and own row are equal at 41. Heal accepts equality and moves only when the row is
    // ahead; a rule that wanted the counter strictly above the row would return 42 on the first
    // pass.
    roster.members = {row(kSelf, "lab", 41), row(kPeer, "lab", 90)};

    ::testing::internal::CaptureStderr();
    for (int exchange = 0; exchange < 5; ++exchange)
        EXPECT_EQ(roster_self_lease_heal(roster, kSelf, counter), 41u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(test_support::read_file(dir.path / "epoch"), "41");

    // Renew is the stricter of the two: it needs a lease above our highest copy, so 41 becomes 42,
    // while another call finds 42 already past 41 and stays.
    EXPECT_EQ(roster_self_lease_renew(roster, kSelf, counter), 42u) << "a changed row outbids the copies";
    EXPECT_EQ(test_support::read_file(dir.path / "epoch"), "42");
    // Past the copies already (other takers moved the counter): no extra value.
    EXPECT_EQ(roster_self_lease_renew(roster, kSelf, counter), 42u);
    // A counter that lost its file still jumps past the fleet's copies.
    store::EpochCounter lost = store::epoch_open_at(dir.path / "lost");
    ::testing::internal::CaptureStderr();
    // The missing file opens as 0. Renewing by a single step would give 1, which loses to the
    // copies at 41, so it jumps to 42.
    EXPECT_EQ(roster_self_lease_renew(roster, kSelf, lost), 42u);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("EPOCH_FAST_FORWARD:0->42:"), std::string::npos);
}

TEST(PeerAddrsLearn, TakesAddressesByTheRules) {
    // A fixed time well after the clock's zero keeps the test independent of the real clock and
    // leaves room to subtract.
    const auto now = FailedAddrClock::time_point{} + 10'000s;
    FailedAddrMap failed;
    // The failure is recorded for this one address of the peer, ten seconds back. Other addresses
    // of the same peer can still be taken, which the suspect cases in the table rely on.
    failed_addr_record(failed, kPeer, addr_of(kPeer, "192.0.2.99:1"), now - 10s);

    struct Case {
        const char* what;
        store::PeerAddrStore before;
        store::RosterEntry received;
        bool changed;
        std::optional<Json> after;  // the peer's stored address afterwards
    };
    store::PeerAddrStore empty;
    store::PeerAddrStore sound;
    sound.addrs[kPeer] = addr_of(kPeer, "192.0.2.1:1");
    // Being suspect is a mark kept beside the address: the stored address stays until a better one
    // arrives.
    store::PeerAddrStore suspect = sound;
    suspect.suspect.insert(kPeer);
    store::PeerAddrStore foreign;
    // The entry is filed under the peer, but the record inside carries another node's id, so it
    // counts as replaceable even without a suspect mark.
    foreign.addrs[kPeer] = addr_of(kOther, "192.0.2.1:1");

    const std::vector<Case> cases = {
        {"an unknown node gets the address", empty, row(kPeer, "lab", 1, addr_of(kPeer)), true,
         addr_of(kPeer)},
        {"a row without address changes nothing", empty, row(kPeer, "lab", 1), false, std::nullopt},
        {"our own row is skipped", empty, row(kSelf, "lab", 1, addr_of(kSelf)), false, std::nullopt},
        {"a sound address is kept", sound, row(kPeer, "lab", 1, addr_of(kPeer)), false,
         addr_of(kPeer, "192.0.2.1:1")},
        {"a suspect node takes a fresh address", suspect, row(kPeer, "lab", 1, addr_of(kPeer)), true,
         addr_of(kPeer)},
        {"a suspect node keeps its own when the offered one failed recently", suspect,
         row(kPeer, "lab", 1, addr_of(kPeer, "192.0.2.99:1")), false, addr_of(kPeer, "192.0.2.1:1")},
        {"a stored address naming another node is replaced", foreign, row(kPeer, "lab", 1, addr_of(kPeer)),
         true, addr_of(kPeer)},
    };
    for (const auto& c : cases) {
        // Learning changes the store in place, so each case works on its own copy of the starting
        // state.
        store::PeerAddrStore store = c.before;
        const std::vector<store::RosterEntry> members = {c.received};
        EXPECT_EQ(peer_addrs_learn(store, kSelf, members, failed, now), c.changed) << c.what;
        EXPECT_EQ(store::peer_addr_get(store, kPeer), c.after) << c.what;
        // Taking a fresh address must also clear the mark; otherwise the node would remain suspect
        // because of an address it no longer has.
        if (c.changed) {
            EXPECT_FALSE(store::peer_addr_is_suspect(store, kPeer)) << c.what;
        }
    }
}

TEST(PeerAddrsLearn, ARowAdvertisingAnotherNodesAddressIsRejected) {
    store::PeerAddrStore store;
    // The same record appears in both rows: wrong under the peer's key, right under its owner's.
    // The result is true because of the second row alone.
    const std::vector<store::RosterEntry> members = {row(kPeer, "lab", 1, addr_of(kOther)),
                                                     row(kOther, "lab", 1, addr_of(kOther))};
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(peer_addrs_learn(store, kSelf, members, FailedAddrMap{}, FailedAddrClock::now()));
    // The whole captured text is compared, so the rejected row logs one line and the accepted one
    // logs nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "PEERADDR_INVARIANT_REJECT:" + kPeer + ": roster entry advertises an address whose id is " +
                  kOther + " — not reconciled\n");
    EXPECT_EQ(store::peer_addr_get(store, kPeer), std::nullopt);
    EXPECT_EQ(store::peer_addr_get(store, kOther), addr_of(kOther)) << "the rows after it still count";
}

}  // namespace
}  // namespace vyn::net
