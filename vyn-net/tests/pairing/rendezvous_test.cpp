// The rendezvous derivations against known answers computed apart from this
// code (with these labels), the window's order and its floor at step 0, and
// the texts of the meet's errors and of a search that found no member.

#include <gtest/gtest.h>

#include "vyn/net/pairing/join_outcome.hpp"
#include "vyn/net/pairing/rendezvous.hpp"
#include "vyn/proto/hex.hpp"

namespace vyn::net {
namespace {

std::string hex_of(std::span<const std::uint8_t> bytes) {
    return proto::hex_encode(bytes);
}

// The chain runs from name and step to a key, from the key to a signing pair, and from the pair to
// the public key that serves as the meet id. Comparing with fixed bytes catches a changed label or
// encoding even when both ends of a meet would change together and still agree.
TEST(Rendezvous, KnownAnswersOfKeySecretAndMeetId) {
    const auto key = rendezvous_key("lab", 1);
    EXPECT_EQ(hex_of(key), "d6aec42774e42986f738057ec4f849b97f820b754db529d332d14a7b19453ff2");
    const auto pair = rendezvous_id(key);
    EXPECT_EQ(hex_of(pair.seed()), "c8d742c2eda1aa09cca23b2d3e4365b846ef4d92b220b8fcd82c46c13ce4fac9");
    EXPECT_EQ(proto::public_key_hex(pair.public_key()),
              "ac8130c1d93301adb9a409d0a567c5a99fb75556858651388bb0e041420b2ddc");
}

TEST(Rendezvous, WindowOrderFloorAndNamesExactlyAsGiven) {
    // Step 0 has no predecessor, and subtracting one from an unsigned step would wrap. The first
    // slot repeats step 0 instead, so the window still has its three entries and callers must
    // expect a duplicate.
    const auto at0 = rendezvous_window("lab", 0);
    EXPECT_EQ(at0[0], rendezvous_key("lab", 0));
    EXPECT_EQ(at0[1], rendezvous_key("lab", 0));
    EXPECT_EQ(at0[2], rendezvous_key("lab", 1));
    // The order is previous, current, next, so index 1 is the caller's own step.
    const auto at7 = rendezvous_window("lab", 7);
    EXPECT_EQ(at7[0], rendezvous_key("lab", 6));
    EXPECT_EQ(at7[1], rendezvous_key("lab", 7));
    EXPECT_EQ(at7[2], rendezvous_key("lab", 8));

    // Case and blanks count; the length prefix keeps "ab"+step apart from "a"+...
    const auto id = [](std::string_view name) {
        return proto::public_key_hex(rendezvous_id(rendezvous_key(name, 1)).public_key());
    };
    EXPECT_NE(id("lab"), id("Lab"));
    EXPECT_NE(id("lab"), id("lab "));
    EXPECT_NE(rendezvous_key("lab", 1), rendezvous_key("lab", 2));
    EXPECT_EQ(id("lab"), id("lab"));
}

TEST(Rendezvous, ErrorTexts) {
    // An endpoint error is built from three parts: the meet prefix, a phrase chosen by the kind,
    // and the detail as given. A protocol error has its own prefix and no kind.
    EXPECT_EQ(MeetError::of_endpoint({quic::NetEndpointError::Kind::Bind, "meet endpoint closed"}).text(),
              "rendezvous meet: endpoint bind failed: meet endpoint closed");
    EXPECT_EQ(MeetError::of_endpoint({quic::NetEndpointError::Kind::Connect, "no addresses"}).text(),
              "rendezvous meet: connect failed: no addresses");
    EXPECT_EQ(MeetError::protocol("meet probe timed out").text(),
              "rendezvous meet protocol error: meet probe timed out");
}

// A member reached at none of its addresses: the failure says so when every
// one of them is private and it names no relay, and only then.
TEST(JoinOutcome, AMemberWhoseOnlyAddressIsPrivateIsNamedSo) {
    // Both lie in private IPv4 ranges. The address called open comes from a range reserved for
    // documentation, which the text must nevertheless treat as not private.
    const auto lan = sys::SocketAddr::v4(192, 168, 1, 20, 4433), home = sys::SocketAddr::v4(10, 0, 0, 2, 4433);
    const auto open = sys::SocketAddr::v4(203, 0, 113, 9, 4433);
    const std::string error = "connect failed: connect timed out";
    struct Case {
        const char* what;
        std::vector<sys::SocketAddr> addrs;
        std::size_t relays;
        std::string text;
    };
    // The original error always comes first and the explanation is only appended. One public
    // address or one relay is enough to drop it. The empty list is the edge case: "every address
    // is private" holds trivially for no addresses, so it needs a test of its own, or the text
    // would speak of an address that does not exist.
    const std::vector<Case> cases = {
        {"one private address", {lan}, 0,
         error + "; the member's only address is private (192.168.1.20:4433): it is behind a NAT on another "
                 "network, which only a relay reaches, and it advertises none (is `relay_urls` set on the member?)"},
        {"two private addresses", {lan, home}, 0,
         error + "; the member's only addresses are private (192.168.1.20:4433, 10.0.0.2:4433): it is behind a "
                 "NAT on another network, which only a relay reaches, and it advertises none (is `relay_urls` set "
                 "on the member?)"},
        {"a public address beside the private one", {lan, open}, 0, error},
        {"a relay beside the private address", {lan}, 1, error},
        {"no address at all", {}, 0, error},
    };
    for (const auto& c : cases)
        EXPECT_EQ(member_unreach_text(error, c.addrs, c.relays), c.text) << c.what;
}

TEST(JoinOutcome, ClockReadingAndNoMemberDetail) {
    // The reading is the step, the clock offset in seconds and whether NTP corrected it. Zero and
    // positive offsets carry an explicit plus sign, and the uncorrected text stands apart from the
    // offset, as the -3 case shows.
    EXPECT_EQ(clock_reading_text({59, 0, true}), "TOTP step 59, offset +0s, NTP-corrected");
    EXPECT_EQ(clock_reading_text({7, -3, false}),
              "TOTP step 7, offset -3s, UNCORRECTED (raw system clock — no NTP server answered)");
    EXPECT_EQ(clock_reading_text({7, 5, true}), "TOTP step 7, offset +5s, NTP-corrected");

    const CeremonyClockReading clock{12, 0, false};
    // With the last argument false only the last error comes out; the attempts, times, families
    // and clock are dropped.
    EXPECT_EQ(no_member_detail(4, 75, 75, "IPv4-only", clock, "rendezvous meet: connect failed: x", false),
              "rendezvous meet: connect failed: x");
    // Elapsed time and deadline are separate arguments, since a search can end past its deadline:
    // here 76 s against 75 s. The last error closes the report, after the facts that help to
    // explain it.
    const auto verbose = no_member_detail(151, 76, 75, "IPv4+IPv6", clock, "last words", true);
    EXPECT_EQ(verbose,
              "no member answered after 151 rendezvous attempt(s) over 76s (deadline 75s).\n"
              "  bound families: IPv4+IPv6\n"
              "  joiner clock: TOTP step 12, offset +0s, UNCORRECTED (raw system clock — no NTP server "
              "answered)\n"
              "  discovery: ±1 TOTP window = 3 derived rendezvous ids per attempt (resolved through the relay, "
              "the signed DNS lookup and mDNS)\n"
              "  last error: last words");
}

}  // namespace
}  // namespace vyn::net
