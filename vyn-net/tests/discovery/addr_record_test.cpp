// The address records of wide-area lookup: what the publisher signs reads back
// whole, within the table's bound, and every record a dial must never use (a
// foreign key's, a forged signature, a stale or future one, a tampered value)
// is refused with its reason.

#include <gtest/gtest.h>

#include "vyn/net/discovery/addr_record.hpp"
#include "vyn/net/discovery/dht.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net::discovery {
namespace {

using K = AddrRecordError::Kind;
constexpr std::int64_t now = 1'800'000'000;

proto::NodeSigningKey record_key(std::uint8_t b) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(b);
    return proto::signing_key_from_bytes(seed);
}

proto::EndpointAddr record_addr(const proto::NodeSigningKey& k, std::size_t ips = 1) {
    proto::EndpointAddr a{k.public_key(), {}, {"turn:198.18.0.1:3478"}};
    for (std::size_t i = 0; i < ips; ++i)
        a.addrs.push_back(*sys::parse_socket_addr(fmt::format("198.18.{}.{}:4433", i / 250, 1 + i % 250)));
    return a;
}

void record_resign(AddrRecordItem& item, const proto::NodeSigningKey& k) {
    const auto bytes = addr_record_signed_bytes(item.salt, item.seq, item.value);
    item.sig = k.sign(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(AddrRecord, SignedRecordReadsBackAndFitsTheTable) {
    const auto k = record_key(1);
    auto item = addr_record_sign(k, record_addr(k), now);
    auto got = addr_record_read(item, k.public_key(), now + 60);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(proto::endpoint_addr_equal(*got, record_addr(k)));
    EXPECT_EQ(item.seq, now);
    // Many addresses: the value is cut to the bound and still reads, the relay kept.
    auto many = addr_record_sign(k, record_addr(k, 200), now);
    EXPECT_LE(many.value.size(), proto::limits::addr_record_bytes);
    auto cut = addr_record_read(many, k.public_key(), now);
    ASSERT_TRUE(cut.has_value()) << cut.error().text();
    EXPECT_FALSE(cut->addrs.empty());
    EXPECT_EQ(cut->relays, record_addr(k).relays);
}

// What the table tells a stranger who knows the node id: the addresses it
// can reach from anywhere and the relays, never where the machine sits in
// its own network.
TEST(AddrRecord, APublicRecordHoldsNoAddressOfTheMachinesOwnNetwork) {
    const std::vector<std::pair<const char*, bool>> cases{
        {"10.1.2.3:4433", false},        {"172.16.0.1:4433", false},    {"172.31.255.254:4433", false},
        {"192.168.1.20:4433", false},    {"127.0.0.1:4433", false},     {"169.254.7.7:4433", false},
        {"0.0.0.0:4433", false},         {"[::1]:4433", false},         {"[::]:4433", false},
        {"[fe80::1]:4433", false},       {"[febf::1]:4433", false},     {"[fc00::1]:4433", false},
        {"[fd12:3456::1]:4433", false},  {"[::ffff:10.0.0.1]:4433", false},
        {"[::ffff:192.168.0.1]:4433", false},
        {"172.15.0.1:4433", true},       {"172.32.0.1:4433", true},     {"192.169.0.1:4433", true},
        {"11.0.0.1:4433", true},         {"198.18.0.7:4433", true},     {"203.0.113.9:4433", true},
        {"[2001:db8::1]:4433", true},         {"[::ffff:203.0.113.9]:4433", true},
    };
    const auto k = record_key(3);
    proto::EndpointAddr all{k.public_key(), {}, {"turn:203.0.113.1:3478"}};
    std::vector<sys::SocketAddr> kept;
    for (const auto& [text, reachable] : cases) {
        auto a = sys::parse_socket_addr(text);
        ASSERT_TRUE(a) << text;
        EXPECT_EQ(addr_is_public(*a), reachable) << text;
        all.addrs.push_back(*a);
        if (reachable) kept.push_back(*a);
    }
    const auto shown = addr_record_public(all);
    EXPECT_EQ(shown.addrs, kept);
    EXPECT_EQ(shown.relays, all.relays);
    // What is signed for the table says nothing of the private ones.
    const auto item = addr_record_sign(k, shown, now);
    for (const auto& [text, reachable] : cases) {
        auto a = sys::parse_socket_addr(text);
        EXPECT_EQ(item.value.find(a->text()) != std::string::npos, reachable) << text;
    }
    // Over many machines' address sets: what stays is exactly what is
    // reachable, in its order, and nothing is ever added.
    std::uint32_t seed = 7;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 500; ++round) {
        proto::EndpointAddr one{k.public_key(), {}, {}};
        for (int i = 0; i < 6; ++i) {
            const auto& [text, reachable] = cases[next() % cases.size()];
            auto a = *sys::parse_socket_addr(text);
            a.port = static_cast<std::uint16_t>(next());
            one.addrs.push_back(a);
        }
        const auto out = addr_record_public(one);
        std::vector<sys::SocketAddr> want;
        std::copy_if(one.addrs.begin(), one.addrs.end(), std::back_inserter(want),
                     [](const sys::SocketAddr& a) { return addr_is_public(a); });
        EXPECT_EQ(out.addrs, want);
    }
}

TEST(AddrRecord, RecordsADialMustNotUseAreRefused) {
    const auto owner = record_key(1), other = record_key(2);
    struct Case {
        const char* what;
        std::function<AddrRecordItem()> make;
        K kind;
    };
    const std::vector<Case> cases{
        {"stored under another key",
         [&] { return addr_record_sign(other, record_addr(other), now); }, K::Foreign},
        {"another key's record naming the owner's id",
         [&] {
             auto a = record_addr(other);
             a.id = owner.public_key();
             return addr_record_sign(other, a, now);
         },
         K::Foreign},
        {"under the owner's key, signed by another",
         [&] {
             auto item = addr_record_sign(owner, record_addr(owner), now);
             record_resign(item, other);
             return item;
         },
         K::BadSignature},
        {"a value changed after signing",
         [&] {
             auto item = addr_record_sign(owner, record_addr(owner), now);
             item.value[item.value.find("198.18.0.1:4433") + 7] = '9';
             return item;
         },
         K::BadSignature},
        {"a sequence number moved after signing",
         [&] {
             auto item = addr_record_sign(owner, record_addr(owner), now);
             ++item.seq;
             return item;
         },
         K::BadSignature},
        {"stale", [&] { return addr_record_sign(owner, record_addr(owner), now - 1'801); }, K::Stale},
        {"from the future", [&] { return addr_record_sign(owner, record_addr(owner), now + 301); }, K::Future},
        {"another program's salt",
         [&] {
             auto item = addr_record_sign(owner, record_addr(owner), now);
             item.salt = "other";
             record_resign(item, owner);
             return item;
         },
         K::OtherSalt},
        {"time and sequence number apart",
         [&] {
             auto item = addr_record_sign(owner, record_addr(owner), now);
             item.seq = now + 1;
             record_resign(item, owner);
             return item;
         },
         K::Malformed},
        {"not one byte string",
         [&] {
             auto item = addr_record_sign(owner, record_addr(owner), now);
             item.value = "i5e";
             record_resign(item, owner);
             return item;
         },
         K::Malformed},
        {"a length that overstates the bytes",
         [&] {
             auto item = addr_record_sign(owner, record_addr(owner), now);
             item.value = "900" + item.value.substr(item.value.find(':'));
             record_resign(item, owner);
             return item;
         },
         K::Malformed},
        {"past the table's bound",
         [&] {
             auto item = addr_record_sign(owner, record_addr(owner), now);
             item.value = fmt::format("{}:{}", 1'000, std::string(1'000, ' '));
             record_resign(item, owner);
             return item;
         },
         K::TooLarge},
    };
    for (const auto& c : cases) {
        auto got = addr_record_read(c.make(), owner.public_key(), now);
        ASSERT_FALSE(got.has_value()) << c.what;
        EXPECT_EQ(got.error().kind, c.kind) << c.what << ": " << got.error().text();
    }
    // The edges of freshness are inside.
    EXPECT_TRUE(addr_record_read(addr_record_sign(owner, record_addr(owner), now - 1'800), owner.public_key(), now));
    EXPECT_TRUE(addr_record_read(addr_record_sign(owner, record_addr(owner), now + 300), owner.public_key(), now));
}

// A key several endpoints hold (every member's meet endpoint of one subnet
// and step): a put keeps what the others stored beside its own, so no holder
// hides another; it says when the stored record already leads to it, and it
// never gives up its own addresses for the others' when the bound is near.
TEST(AddrRecord, ASharedKeysRecordGathersEveryHolderWithinTheBound) {
    const auto k = record_key(4);
    auto member = [&](std::uint8_t host, const char* relay) {
        proto::EndpointAddr a{k.public_key(), {}, {relay}};
        a.addrs.push_back(*sys::parse_socket_addr(fmt::format("198.18.7.{}:4433", host)));
        return a;
    };
    const auto a = member(1, "turn:198.18.0.1:3478?peer=198.18.0.1:50001");
    const auto b = member(2, "turn:198.18.0.1:3478?peer=198.18.0.1:50002");
    auto stored_b = addr_record_read(addr_record_sign(k, b, now), k.public_key(), now);
    ASSERT_TRUE(stored_b) << stored_b.error().text();
    EXPECT_FALSE(addr_record_holds(*stored_b, a));
    auto both = addr_record_read(addr_record_sign_shared(k, a, *stored_b, now + 1), k.public_key(), now + 1);
    ASSERT_TRUE(both) << both.error().text();
    EXPECT_TRUE(addr_record_holds(*both, a));
    EXPECT_TRUE(addr_record_holds(*both, b));
    EXPECT_EQ(both->addrs.size(), 2u);
    EXPECT_EQ(both->relays.size(), 2u);
    // Put again over a record holding both, nothing is added twice.
    auto again = addr_record_read(addr_record_sign_shared(k, b, *both, now + 2), k.public_key(), now + 2);
    ASSERT_TRUE(again);
    EXPECT_TRUE(proto::endpoint_addr_equal(*again, *both));

    // A full record of others: ours stay whole, as many of theirs as fit.
    proto::EndpointAddr crowd{k.public_key(), {}, {}};
    for (int i = 0; i < 60; ++i)
        crowd.addrs.push_back(*sys::parse_socket_addr(fmt::format("198.18.9.{}:4433", 1 + i)));
    for (int i = 0; i < 20; ++i) crowd.relays.push_back(fmt::format("turn:198.18.0.1:3478?peer=198.18.0.1:{}", 51000 + i));
    const auto mine = member(3, "turn:198.18.0.1:3478?peer=198.18.0.1:50003");
    const auto item = addr_record_sign_shared(k, mine, crowd, now);
    EXPECT_LE(item.value.size(), proto::limits::addr_record_bytes);
    auto got = addr_record_read(item, k.public_key(), now);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(addr_record_holds(*got, mine));
    EXPECT_GT(got->addrs.size() + got->relays.size(), 4u);
    for (const auto& x : got->addrs)
        EXPECT_TRUE(x == mine.addrs[0] || std::find(crowd.addrs.begin(), crowd.addrs.end(), x) != crowd.addrs.end());
    // Ours alone past the bound: cut as a record of one holder is.
    const auto huge = record_addr(k, 200);
    auto cut = addr_record_read(addr_record_sign_shared(k, huge, crowd, now), k.public_key(), now);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->relays, huge.relays);
}

TEST(AddrRecord, BootstrapListReadsWithinItsBounds) {
    EXPECT_EQ(dht_bootstrap_parse(" 198.18.0.1:6881, router.example:25401 ,").value(),
              (std::vector<std::string>{"198.18.0.1:6881", "router.example:25401"}));
    EXPECT_TRUE(dht_bootstrap_parse("").value().empty());
    for (const std::string& bad : std::vector<std::string>{"host", "host:", ":1", "host:x1", "ho st:1",
                                                           std::string(256, 'h') + ":1"})
        EXPECT_FALSE(dht_bootstrap_parse(bad).has_value()) << bad;
    std::string seventeen;
    for (int i = 0; i < 17; ++i) seventeen += fmt::format("h{}:1,", i);
    EXPECT_FALSE(dht_bootstrap_parse(seventeen).has_value());
}

}  // namespace
}  // namespace vyn::net::discovery
