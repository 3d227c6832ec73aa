// Endpoint address records: one canonical text per address whatever order or
// repeats it was built with, a reader that refuses malformed ids and entries,
// skips what it does not know and holds every record to its byte bound, and
// random and mutated texts that never get past it in a form the writer would
// not give back.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/proto/json_read.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::proto {
namespace {

using Json = nlohmann::ordered_json;
using Kind = EndpointAddrError::Kind;

// The seed is zero but for its first byte, so the same n gives the same key on each run and
// expected texts can be built from it.
NodePublicKey key_of(std::uint8_t n) {
    Key32 seed{};
    seed[0] = n;
    return NodeSigningKey(seed).public_key();
}

// Throws on a mistyped literal, so the test fails there instead of reading a value that is not
// present.
sys::SocketAddr ip(std::string_view text) {
    auto a = sys::parse_socket_addr(text);
    if (!a) throw std::runtime_error("bad test address");
    return *a;
}

std::string hex_of(std::uint8_t n) {
    return public_key_hex(key_of(n));
}

TEST(EndpointAddr, OneAddressGivesOneTextWhateverItsOrderAndRepeats) {
    const EndpointAddr sorted{key_of(1),
                              {ip("10.0.0.2:9"), ip("192.0.2.7:4433"), ip("192.0.2.7:4434"), ip("[::1]:5"),
                               ip("[2001:db8::1]:4433")},
                              {"https://a.example/", "https://b.example/"}};
    const std::string expected =
        R"({"id":")" + hex_of(1) +
        R"(","addrs":[{"Ip":"10.0.0.2:9"},{"Ip":"192.0.2.7:4433"},{"Ip":"192.0.2.7:4434"},)"
        R"({"Ip":"[::1]:5"},{"Ip":"[2001:db8::1]:4433"},{"Relay":"https://a.example/"},)"
        R"({"Relay":"https://b.example/"}]})";
    EXPECT_EQ(endpoint_addr_text(sorted), expected);

    // The same record reversed, with one address and one relay repeated. The writer has to sort
    // and drop repeats to reach the expected text, and equality has to ignore both differences.
    EndpointAddr shuffled = sorted;
    std::reverse(shuffled.addrs.begin(), shuffled.addrs.end());
    std::reverse(shuffled.relays.begin(), shuffled.relays.end());
    shuffled.addrs.push_back(ip("192.0.2.7:4433"));
    shuffled.relays.push_back("https://a.example/");
    EXPECT_EQ(endpoint_addr_text(shuffled), expected);
    EXPECT_TRUE(endpoint_addr_equal(sorted, shuffled));

    // Two orders of one record in text read back to the same text.
    const std::string other_order = R"({"addrs":[{"Relay":"https://b.example/"},{"Ip":"[2001:db8::1]:4433"},)"
                                    R"({"Ip":"192.0.2.7:4434"},{"Ip":"[0:0::1]:5"},{"Ip":"10.0.0.2:9"},)"
                                    R"({"Relay":"https://a.example/"},{"Ip":"192.0.2.7:4433"}],"id":")" +
                                    hex_of(1) + R"("})";
    // This text also puts "id" last and spells one address as [0:0::1]:5, which must come back as
    // [::1]:5. Canonical form therefore covers the spelling of an address and not just its place
    // in the list.
    auto read = endpoint_addr_parse(other_order);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(endpoint_addr_text(*read), expected);
    EXPECT_EQ(endpoint_addr_to_json(*read).dump(), expected);

    // A different port or id is a different address.
    EndpointAddr moved = sorted;
    moved.addrs[0].port = 10;
    EXPECT_FALSE(endpoint_addr_equal(sorted, moved));
    EXPECT_FALSE(endpoint_addr_equal(sorted, EndpointAddr{key_of(2), sorted.addrs, sorted.relays}));
}

TEST(EndpointAddr, RecordsRoundTripThroughTextAndDocument) {
    // The cases cover empty lists, the extreme ports 0 and 65535, and lists given out of order.
    // Relays "r1" and "r0" show that a relay need not look like a URL.
    const std::vector<EndpointAddr> cases = {
        {key_of(1), {}, {}},
        {key_of(2), {ip("127.0.0.1:1")}, {}},
        {key_of(3), {ip("[::1]:65535"), ip("0.0.0.0:0")}, {}},
        {key_of(4), {}, {"https://relay.example:443/path?x=1"}},
        {key_of(5), {ip("[fd00::2]:7"), ip("192.0.2.2:7")}, {"r1", "r0"}},
    };
    for (const auto& c : cases) {
        const auto text = endpoint_addr_text(c);
        auto back = endpoint_addr_parse(text);
        ASSERT_TRUE(back) << text << ": " << back.error().text();
        // Some cases are not in canonical order, so the record read back is compared by meaning.
        // The text comparison that follows is exact, because both texts come from the writer.
        EXPECT_TRUE(endpoint_addr_equal(*back, c)) << text;
        EXPECT_EQ(endpoint_addr_text(*back), text);
        // The same record goes through a JSON document without being text in between, and must end
        // at the same canonical text.
        auto from_doc = endpoint_addr_from_json(endpoint_addr_to_json(c));
        ASSERT_TRUE(from_doc) << text;
        EXPECT_EQ(endpoint_addr_text(*from_doc), text);
    }
}

TEST(EndpointAddr, ReaderRefusesMalformedRecordsAndSkipsTheUnknown) {
    const std::string id = hex_of(7);
    struct Case {
        std::string text;
        std::optional<Kind> refused;  // none: accepted
        std::size_t ips = 0, relays = 0;
    };
    std::string upper = id;
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Unknown keys and entries of unknown kind are skipped: {"Mapped":"x"} and {} add nothing, so
    // that list yields one IP address. A null "addrs" is accepted as empty. A known kind with a
    // bad value refuses the whole record, as does an entry holding both "Ip" and "Relay". A
    // repeated "id" key counts as a syntax error, not a bad id.
    const std::vector<Case> cases = {
        {R"({"id":")" + id + R"("})", std::nullopt},
        {R"({"id":")" + id + R"(","addrs":null})", std::nullopt},
        {R"({"id":")" + id + R"(","addrs":[],"extra":{"deep":[1,2]}})", std::nullopt},
        {R"({"id":")" + id + R"(","addrs":[{"Mapped":"x"},{"Ip":"1.2.3.4:5","note":1},{}]})", std::nullopt,
         1},
        {R"({"id":")" + id + R"(","addrs":[{"Relay":"https://r/"}]})", std::nullopt, 0, 1},
        // a 63-character id, a 65-character one, upper case, not a point, missing
        {R"({"id":")" + id.substr(1) + R"(","addrs":[]})", Kind::BadId},
        {R"({"id":")" + id + R"(0","addrs":[]})", Kind::BadId},
        {R"({"id":")" + upper + R"(","addrs":[]})", Kind::BadId},
        {R"({"id":"02)" + std::string(62, '0') + R"(","addrs":[]})", Kind::BadId},
        {R"({"addrs":[]})", Kind::BadId},
        {R"({"id":7})", Kind::BadId},
        {R"([")" + id + R"("])", Kind::NotObject},
        {R"({"id":")" + id + R"(","addrs":{"Ip":"1.2.3.4:5"}})", Kind::BadAddrs},
        {R"({"id":")" + id + R"(","addrs":["1.2.3.4:5"]})", Kind::BadEntry},
        {R"({"id":")" + id + R"(","addrs":[{"Ip":"1.2.3.4"}]})", Kind::BadEntry},
        {R"({"id":")" + id + R"(","addrs":[{"Ip":"[fe80::1%eth0]:5"}]})", Kind::BadEntry},
        {R"({"id":")" + id + R"(","addrs":[{"Ip":5}]})", Kind::BadEntry},
        {R"({"id":")" + id + R"(","addrs":[{"Ip":"1.2.3.4:5","Relay":"r"}]})", Kind::BadEntry},
        {R"({"id":")" + id + R"(","addrs":[{"Relay":"has space"}]})", Kind::BadEntry},
        {R"({"id":")" + id + R"(","addrs":[{"Relay":"q\"uote"}]})", Kind::BadEntry},
        {R"({"id":")" + id + R"(","addrs":[{"Relay":""}]})", Kind::BadEntry},
        {R"({"id":")" + id + R"(","id":")" + id + R"("})", Kind::Syntax},
        {R"({"id":")" + id + R"(")", Kind::Syntax},
        {R"({"id":")" + id + R"("} x)", Kind::Syntax},
    };
    for (const auto& c : cases) {
        auto got = endpoint_addr_parse(c.text);
        if (!c.refused) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().text();
            // The counts show that skipped entries left nothing behind in either list.
            EXPECT_EQ(got->addrs.size(), c.ips) << c.text;
            EXPECT_EQ(got->relays.size(), c.relays) << c.text;
            continue;
        }
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().kind, *c.refused) << c.text << ": " << got.error().text();
    }
    // A missing id shares its kind with a malformed one, so only the text tells the two apart.
    EXPECT_EQ(endpoint_addr_parse(R"({"addrs":[]})").error().text(), "endpoint address: bad id (missing)");
}

TEST(EndpointAddr, EveryRecordStaysWithinItsByteBound) {
    const std::size_t bound = limits::endpoint_addr_bytes;
    const std::string id = hex_of(9);

    // The writer leaves out what does not fit: relays before any IP address.
    EndpointAddr many{key_of(9), {}, {}};
    // The third octet and the relay number make each entry distinct, so none is dropped as a
    // repeat and the byte bound alone decides what stays.
    for (int i = 0; i < 200; ++i) {
        many.addrs.push_back(sys::SocketAddr::v4(10, 0, static_cast<std::uint8_t>(i), 1, 4433));
        many.relays.push_back("https://relay-" + std::to_string(i) + ".example/");
    }
    const auto text = endpoint_addr_text(many);
    EXPECT_LE(text.size(), bound);
    EXPECT_GT(text.size(), bound - 40);
    EXPECT_EQ(text.find("Relay"), std::string::npos);
    auto back = endpoint_addr_parse(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->addrs.front(), many.addrs.front());
    // The record the text holds is the bounded record, and bounding it again changes nothing.
    const auto bounded = endpoint_addr_bounded(many);
    EXPECT_EQ(bounded.addrs, back->addrs);
    EXPECT_EQ(bounded.relays, back->relays);
    EXPECT_EQ(endpoint_addr_text(bounded), text);
    EXPECT_EQ(endpoint_addr_bounded(bounded).addrs, bounded.addrs);

    // A last entry that brings the text to the bound exactly is kept; one byte longer, it goes.
    EndpointAddr edge{key_of(9), {ip("10.0.0.1:1"), ip("[fd00::1]:2")}, {"https://a/"}};
    // The bytes still free once the record has two addresses and one relay. The relay added next
    // must use up exactly this many, punctuation included.
    const std::size_t short_of = bound - endpoint_addr_text(edge).size();
    edge.relays.push_back("https://b/" +
                          std::string(short_of - std::string_view(R"(,{"Relay":"https://b/"})").size(), 'x'));
    EXPECT_EQ(endpoint_addr_text(edge).size(), bound);
    EXPECT_EQ(endpoint_addr_bounded(edge).relays.size(), 2u);
    // The entry is dropped whole, never shortened, so the text falls back to its length before the
    // relay was added.
    edge.relays.back() += 'x';
    EXPECT_EQ(endpoint_addr_bounded(edge).relays, std::vector<std::string>{"https://a/"});
    EXPECT_EQ(endpoint_addr_text(edge).size(), bound - short_of);

    // With a single IP address the relays are what overflows. Some must survive beside it, which
    // shows that relays are cut one by one and not dropped as a group.
    EndpointAddr relays_only{key_of(9), {ip("1.2.3.4:5")}, {}};
    for (int i = 0; i < 200; ++i)
        relays_only.relays.push_back("https://relay-" + std::to_string(i) + ".example.org/");
    auto r = endpoint_addr_parse(endpoint_addr_text(relays_only));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->addrs.size(), 1u);
    EXPECT_GT(r->relays.size(), 10u);
    EXPECT_LT(r->relays.size(), 200u);

    // Text one byte past the bound is refused before it is parsed, even padded with blanks.
    std::string padded = R"({"id":")" + id + R"("})";
    // Pads to bound + 1 bytes in total. Removing one blank brings the text to the bound, where the
    // same record is accepted, so the limit is inclusive and trailing blanks count towards it.
    padded.append(bound + 1 - padded.size(), ' ');
    EXPECT_EQ(endpoint_addr_parse(padded).error().kind, Kind::TooLong);
    padded.pop_back();
    EXPECT_TRUE(endpoint_addr_parse(padded));

    // A parsed document (a frame field) is bounded by its strings, with no text to measure.
    Json doc = {{"id", id}, {"addrs", Json::array()}};
    // All 1000 entries are the same address and would collapse to one in canonical text. The
    // refusal shows that the bound applies to what was sent, before repeats are dropped.
    for (int i = 0; i < 1000; ++i)
        doc["addrs"].push_back({{"Ip", "10.0.0.1:1"}});
    EXPECT_EQ(endpoint_addr_from_json(doc).error().kind, Kind::TooLong);
    Json unknown = {{"id", id}, {"addrs", Json::array()}};
    // Empty objects carry no strings and would be skipped as unknown, yet a large number of them
    // must still count against the bound.
    for (std::size_t i = 0; i < bound; ++i)
        unknown["addrs"].push_back(Json::object());
    EXPECT_EQ(endpoint_addr_from_json(unknown).error().kind, Kind::TooLong);
    // One relay string as long as the whole bound leaves no room for the id, so a single entry is
    // enough to be refused.
    Json long_relay = {{"id", id}, {"addrs", {{{"Relay", std::string(bound, 'r')}}}}};
    EXPECT_EQ(endpoint_addr_from_json(long_relay).error().kind, Kind::TooLong);
}

TEST(EndpointAddr, FamilyLabelCountsIpAddressesOnly) {
    // The label depends on which families occur and not on how many addresses there are: two IPv4
    // addresses still give "IPv4-only". A record with relays alone is "none", the same as an empty
    // one.
    const struct {
        std::vector<std::string> ips;
        std::vector<std::string> relays;
        std::string_view label;
    } cases[] = {
        {{"1.2.3.4:5", "[::1]:5"}, {}, "IPv4+IPv6"},
        {{"1.2.3.4:5", "10.0.0.1:5"}, {"https://r/"}, "IPv4-only"},
        {{"[::1]:5"}, {"https://r/"}, "IPv6-only"},
        {{}, {"https://r/", "https://s/"}, "none"},
        {{}, {}, "none"},
    };
    for (const auto& c : cases) {
        EndpointAddr a{key_of(1), {}, c.relays};
        for (const auto& t : c.ips)
            a.addrs.push_back(ip(t));
        EXPECT_EQ(addr_family_label(a), c.label);
    }
}

// Random documents built from the record's own pieces, and valid texts with
// bytes flipped, cut and repeated: the reader never fails in an unexpected
// way, and whatever it accepts is written back canonical, within the bound,
// and reads again to the same text.
TEST(EndpointAddr, AcceptedRandomAndMutatedTextsAreStableUnderRewriting) {
    // A fixed seed makes mt19937 repeat the same sequence, so a failing round can be reproduced.
    std::mt19937 rng(26101);
    const std::vector<std::string> pieces = {
        R"({"id":")" + hex_of(3) + R"(")",
        R"("addrs":[)",
        R"({"Ip":"127.0.0.1:1"})",
        R"({"Ip":"[::1]:2"})",
        R"({"Relay":"https://r.example/"})",
        R"({"Other":1})",
        ",",
        "]",
        "}",
        "{",
        R"("x":)",
        "null",
        R"("Ip")",
        ":",
        R"("\u0000")",
    };
    const std::string valid = endpoint_addr_text(
        {key_of(3), {ip("127.0.0.1:1"), ip("[::1]:2"), ip("192.0.2.1:80")}, {"https://r.example/"}});
    std::size_t accepted = 0;
    for (int round = 0; round < 20'000; ++round) {
        std::string text;
        // Even rounds glue together 1 to 12 random pieces, which are mostly broken JSON. Odd
        // rounds make 1 to 4 edits to a valid text, which keeps many inputs close to acceptable.
        if (round % 2 == 0) {
            const int n = 1 + static_cast<int>(rng() % 12);
            for (int i = 0; i < n; ++i)
                text += pieces[rng() % pieces.size()];
        } else {
            text = valid;
            const int edits = 1 + static_cast<int>(rng() % 4);
            // An erase or a cut can leave the text empty, and rng() % text.size() would then
            // divide by zero, so the loop stops there.
            for (int e = 0; e < edits && !text.empty(); ++e) {
                const std::size_t at = rng() % text.size();
                switch (rng() % 4) {
                    case 0:
                        text[at] = static_cast<char>(rng() % 256);
                        break;
                    case 1:
                        // The count may run past the end; erase and substr both clamp it, so only
                        // the start position has to be in range.
                        text.erase(at, 1 + rng() % 8);
                        break;
                    case 2:
                        text.insert(at, text.substr(at, 1 + rng() % 40));
                        break;
                    default:
                        text.resize(at);
                        break;
                }
            }
        }
        auto got = endpoint_addr_parse(text);
        // Refusal is a normal outcome here; it just has to come with a message.
        if (!got) {
            EXPECT_FALSE(got.error().text().empty());
            continue;
        }
        ++accepted;
        // The input may be in any accepted form, so the checks start from the writer's text:
        // reading and writing that again, or bounding the record first, must change nothing.
        const auto written = endpoint_addr_text(*got);
        ASSERT_LE(written.size(), limits::endpoint_addr_bytes);
        auto again = endpoint_addr_parse(written);
        ASSERT_TRUE(again) << text << " -> " << written;
        ASSERT_EQ(endpoint_addr_text(*again), written) << text;
        ASSERT_EQ(endpoint_addr_text(endpoint_addr_bounded(*got)), written) << text;
        // The reader of parsed documents agrees with the reader of text.
        auto doc = json_read<Json>(text);
        // Text accepted by endpoint_addr_parse must also be acceptable JSON to json_read, and the
        // record read from that document must have the same canonical text.
        ASSERT_TRUE(doc);
        auto via_doc = endpoint_addr_from_json(*doc);
        ASSERT_TRUE(via_doc) << text;
        EXPECT_EQ(endpoint_addr_text(*via_doc), written);
    }
    // Without a minimum, the loop would pass even if the reader refused every input and the checks
    // above never ran.
    EXPECT_GT(accepted, 100u);
}

}  // namespace
}  // namespace vyn::proto
