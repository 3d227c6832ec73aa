// The mDNS messages: queries and records round-trip, responses split to fit a
// datagram, and the reader of whatever the link sends is bounded: names that
// point into themselves, names past 255 bytes, counts the datagram does not
// hold, other programs' names, and random and mutated datagrams.

#include <gtest/gtest.h>

#include <random>

#include "vyn/net/discovery/mdns_wire.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net::discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

proto::NodePublicKey mdns_key_of(std::uint8_t n) {
    proto::Key32 seed{};
    seed[0] = n;
    seed[1] = 26;
    return proto::NodeSigningKey(seed).public_key();
}

sys::SocketAddr ip(const char* t) {
    return *sys::parse_socket_addr(t);
}

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

Bytes header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an) {
    Bytes b;
    put16(b, 0);
    put16(b, flags);
    put16(b, qd);
    put16(b, an);
    put16(b, 0);
    put16(b, 0);
    return b;
}

void put_labels(Bytes& b, const std::vector<std::string>& labels) {
    for (const auto& l : labels) {
        b.push_back(static_cast<std::uint8_t>(l.size()));
        b.insert(b.end(), l.begin(), l.end());
    }
    b.push_back(0);
}

TEST(MdnsWire, QueriesAndRecordsRoundTrip) {
    const auto id = mdns_key_of(1);
    const auto name = mdns_name(id);
    EXPECT_EQ(name.size(), 52u + std::string(".vyn-core.local").size());
    EXPECT_EQ(name, [&] {
        auto n = name;
        for (auto& c : n)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return n;
    }());

    auto q = mdns_decode(mdns_query(id));
    ASSERT_TRUE(q) << q.error();
    EXPECT_FALSE(q->response);
    ASSERT_EQ(q->questions.size(), 1u);
    EXPECT_EQ(q->questions[0], id);

    const std::vector<MdnsRecord> records = {
        {{mdns_key_of(2), {ip("10.0.0.2:4433"), ip("[fd00::2]:4433")}, {"https://relay.example/"}}, 60},
        {{mdns_key_of(3), {ip("10.0.0.3:1")}, {}}, 0},
        {{mdns_key_of(2), {ip("10.9.0.2:4433")}, {}}, 60},  // a second publisher of one id
    };
    auto packets = mdns_response(records);
    ASSERT_EQ(packets.size(), 1u);
    auto r = mdns_decode(packets[0]);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->response);
    EXPECT_TRUE(r->questions.empty());
    ASSERT_EQ(r->answers.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_TRUE(proto::endpoint_addr_equal(r->answers[i].addr, records[i].addr)) << i;
        EXPECT_EQ(r->answers[i].ttl, records[i].ttl) << i;
    }
    // Queries carry no answers, and answers in a query are not taken as records.
    auto query_with_answer = mdns_query(id);
    query_with_answer[7] = 1;
    auto rr = mdns_response({records[0]})[0];
    query_with_answer.insert(query_with_answer.end(), rr.begin() + 12, rr.end());
    auto qa = mdns_decode(query_with_answer);
    ASSERT_TRUE(qa) << qa.error();
    EXPECT_TRUE(qa->answers.empty());
}

TEST(MdnsWire, ResponsesFitADatagramWhateverTheyCarry) {
    std::vector<MdnsRecord> many;
    for (std::uint8_t i = 0; i < 40; ++i)
        many.push_back({{mdns_key_of(i), {sys::SocketAddr::v4(10, 0, i, 1, 4433)}, {}}, 60});
    proto::EndpointAddr huge{mdns_key_of(99), {}, {}};
    for (int i = 0; i < 200; ++i) {
        auto a = ip("[fd00::1]:1");
        a.ip[14] = static_cast<std::uint8_t>(i);
        huge.addrs.push_back(a);
    }
    many.push_back({huge, 60});
    auto packets = mdns_response(many);
    EXPECT_GT(packets.size(), 1u);
    std::size_t records = 0;
    for (const auto& p : packets) {
        EXPECT_LE(p.size(), mdns_send_bytes);
        auto d = mdns_decode(p);
        ASSERT_TRUE(d) << d.error();
        for (const auto& a : d->answers) {
            ++records;
            if (a.addr.id == huge.id) {
                // Cut to what fits, from the front of its canonical order.
                EXPECT_GT(a.addr.addrs.size(), 10u);
                EXPECT_LT(a.addr.addrs.size(), huge.addrs.size());
                EXPECT_EQ(a.addr.addrs.front(), huge.addrs.front());
            }
        }
    }
    EXPECT_EQ(records, many.size());
}

TEST(MdnsWire, ReaderFollowsCompressionAndSkipsOtherNames) {
    const auto id = mdns_key_of(5);
    const auto label = mdns_name(id).substr(0, 52);
    // A question for another program's name, then ours spelled in upper case
    // with its domain compressed onto the first question's.
    Bytes b = header(0, 3, 0);
    const std::size_t first = b.size();
    put_labels(b, {"printer", "_ipp", "_tcp", "vyn-core", "local"});
    put16(b, 16);
    put16(b, 1);
    std::string upper = label;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    b.push_back(52);
    b.insert(b.end(), upper.begin(), upper.end());
    const std::size_t vyn_core_at = first + 1 + 7 + 1 + 4 + 1 + 4;
    b.push_back(static_cast<std::uint8_t>(0xC0 | (vyn_core_at >> 8)));
    b.push_back(static_cast<std::uint8_t>(vyn_core_at));
    put16(b, 255);     // any type
    put16(b, 0x8001);  // IN, unicast answer asked
    // A third question of a type we do not answer.
    put_labels(b, {label, "vyn-core", "local"});
    put16(b, 1);
    put16(b, 1);
    auto d = mdns_decode(b);
    ASSERT_TRUE(d) << d.error();
    ASSERT_EQ(d->questions.size(), 1u);
    EXPECT_EQ(d->questions[0], id);

    // A label that is not base32 of a key, one of the wrong length, another domain: none are ours.
    for (const auto& labels :
         std::vector<std::vector<std::string>>{{std::string(52, '1'), "vyn-core", "local"},
                                               {label.substr(1), "vyn-core", "local"},
                                               {label, "vyn-core", "lan"},
                                               {label, "other", "local"},
                                               {label, "vyn-core", "local", "extra"}}) {
        Bytes o = header(0, 1, 0);
        put_labels(o, labels);
        put16(o, 16);
        put16(o, 1);
        auto od = mdns_decode(o);
        ASSERT_TRUE(od) << od.error();
        EXPECT_TRUE(od->questions.empty()) << labels[0];
    }
}

TEST(MdnsWire, HostileNamesAndCountsEndTheReadNotTheProcess) {
    // A name whose pointer points at itself.
    Bytes self = header(0, 1, 0);
    self.push_back(0xC0);
    self.push_back(12);
    put16(self, 16);
    put16(self, 1);
    EXPECT_FALSE(mdns_decode(self));

    // Two labels pointing at each other, forwards and back.
    Bytes pair = header(0, 1, 0);
    pair.push_back(1);
    pair.push_back('a');
    pair.push_back(0xC0);
    pair.push_back(16);
    pair.push_back(1);
    pair.push_back('b');
    pair.push_back(0xC0);
    pair.push_back(12);
    EXPECT_FALSE(mdns_decode(pair));

    // A name past 255 bytes.
    Bytes longname = header(0, 1, 0);
    put_labels(longname, std::vector<std::string>(5, std::string(63, 'x')));
    put16(longname, 16);
    put16(longname, 1);
    EXPECT_FALSE(mdns_decode(longname));

    // More questions or records than the datagram holds; a record longer than what is left.
    EXPECT_FALSE(mdns_decode(header(0, 65535, 0)));
    EXPECT_FALSE(mdns_decode(header(0x8400, 0, 65535)));
    auto rr = mdns_response({{{mdns_key_of(1), {ip("10.0.0.1:1")}, {}}, 60}})[0];
    for (std::size_t cut = 0; cut < rr.size(); ++cut)
        EXPECT_FALSE(mdns_decode(std::span(rr).first(cut))) << cut;

    // A chain of names, each a pointer to the one before: the bound on
    // pointers followed in one name is reached, not passed.
    const auto chain = [](std::size_t pointers) {
        Bytes c = header(0, static_cast<std::uint16_t>(pointers + 1), 0);
        std::size_t at = c.size();
        put_labels(c, {mdns_name(mdns_key_of(1)).substr(0, 52), "vyn-core", "local"});
        put16(c, 16);
        put16(c, 1);
        for (std::size_t i = 0; i < pointers; ++i) {
            const std::size_t here = c.size();
            c.push_back(static_cast<std::uint8_t>(0xC0 | (at >> 8)));
            c.push_back(static_cast<std::uint8_t>(at));
            put16(c, 16);
            put16(c, 1);
            at = here;
        }
        return c;
    };
    auto deepest = mdns_decode(chain(proto::limits::mdns_name_jumps));
    ASSERT_TRUE(deepest) << deepest.error();
    EXPECT_EQ(deepest->questions, std::vector{mdns_key_of(1)});
    EXPECT_FALSE(mdns_decode(chain(proto::limits::mdns_name_jumps + 1)));

    // A record of ours listing more addresses than an address record's text
    // holds is cut to that, from the front of its canonical order.
    Bytes crowded = header(0x8400, 0, 1);
    put_labels(crowded, {mdns_name(mdns_key_of(4)).substr(0, 52), "vyn-core", "local"});
    put16(crowded, 16);
    put16(crowded, 1);
    put16(crowded, 0);
    put16(crowded, 60);
    Bytes txt;
    proto::EndpointAddr listed{mdns_key_of(4), {}, {}};
    for (int i = 0; i < 550; ++i) {
        listed.addrs.push_back(
            sys::SocketAddr::v4(10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 9));
        const auto s = "ip=" + listed.addrs.back().text();
        txt.push_back(static_cast<std::uint8_t>(s.size()));
        txt.insert(txt.end(), s.begin(), s.end());
    }
    put16(crowded, static_cast<std::uint16_t>(txt.size()));
    crowded.insert(crowded.end(), txt.begin(), txt.end());
    ASSERT_LE(crowded.size(), proto::limits::mdns_packet_bytes);
    auto cut = mdns_decode(crowded);
    ASSERT_TRUE(cut) << cut.error();
    ASSERT_EQ(cut->answers.size(), 1u);
    const auto& held = cut->answers[0].addr;
    EXPECT_LT(held.addrs.size(), listed.addrs.size());
    EXPECT_EQ(held.addrs, proto::endpoint_addr_bounded(listed).addrs);
    EXPECT_LE(proto::endpoint_addr_text(listed).size(), proto::limits::endpoint_addr_bytes);

    // Past the bound on a datagram.
    Bytes big(proto::limits::mdns_packet_bytes + 1, 0);
    EXPECT_FALSE(mdns_decode(big));

    // A record of ours whose text does not read is skipped, the rest kept.
    auto two = mdns_response(
        {{{mdns_key_of(1), {ip("10.0.0.1:1")}, {}}, 60}, {{mdns_key_of(2), {ip("10.0.0.2:2")}, {}}, 60}})[0];
    const std::string good = "ip=10.0.0.1:1";
    auto at = std::search(two.begin(), two.end(), good.begin(), good.end());
    ASSERT_NE(at, two.end());
    *(at + 3) = 'x';
    auto d = mdns_decode(two);
    ASSERT_TRUE(d) << d.error();
    ASSERT_EQ(d->answers.size(), 1u);
    EXPECT_EQ(d->answers[0].addr.id, mdns_key_of(2));
}

TEST(MdnsWire, RandomAndMutatedDatagramsReadSafelyAndStably) {
    std::mt19937 rng(26'101);
    std::vector<Bytes> seeds = {
        mdns_query(mdns_key_of(1)),
        mdns_response({{{mdns_key_of(2), {ip("10.0.0.2:4433"), ip("[fd00::2]:9")}, {"https://r.example/"}}, 60},
                       {{mdns_key_of(3), {ip("10.0.0.3:1")}, {}}, 0}})[0],
    };
    std::size_t read = 0;
    for (int round = 0; round < 30'000; ++round) {
        Bytes b;
        if (round % 5 == 0) {
            b.resize(rng() % 300);
            for (auto& x : b)
                x = static_cast<std::uint8_t>(rng());
        } else {
            b = seeds[rng() % seeds.size()];
            const int edits = 1 + static_cast<int>(rng() % 6);
            for (int e = 0; e < edits && !b.empty(); ++e) {
                const std::size_t at = rng() % b.size();
                switch (rng() % 4) {
                    case 0:
                        b[at] = static_cast<std::uint8_t>(rng());
                        break;
                    case 1:
                        b[at] = static_cast<std::uint8_t>(0xC0 | (rng() & 1));
                        break;
                    case 2:
                        b.erase(b.begin() + static_cast<long>(at));
                        break;
                    default:
                        b.insert(b.begin() + static_cast<long>(at), static_cast<std::uint8_t>(rng()));
                        break;
                }
            }
        }
        auto d = mdns_decode(b);
        if (!d) continue;
        ++read;
        // Whatever was taken as a record writes out and reads back the same.
        if (d->answers.empty()) continue;
        auto again = mdns_response(d->answers);
        std::vector<MdnsRecord> back;
        for (const auto& p : again) {
            ASSERT_LE(p.size(), mdns_send_bytes);
            auto r = mdns_decode(p);
            ASSERT_TRUE(r) << r.error();
            back.insert(back.end(), r->answers.begin(), r->answers.end());
        }
        ASSERT_EQ(back.size(), d->answers.size());
        for (std::size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(proto::endpoint_addr_text(back[i].addr), proto::endpoint_addr_text(d->answers[i].addr));
            EXPECT_EQ(back[i].ttl, d->answers[i].ttl);
        }
    }
    EXPECT_GT(read, 1'000u);
}

}  // namespace
}  // namespace vyn::net::discovery
