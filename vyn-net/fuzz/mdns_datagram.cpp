// The reader of what any host on the link sends to the mDNS socket, and the
// table it fills. Whatever the reader takes as one of our records is held to
// the address record's bound, writes out within a datagram and reads back as
// the same record; the table stays within its bound and believes nothing past
// its cap, whatever TTL is claimed.
#include <algorithm>

#include "harness.hpp"
#include "vyn/net/discovery/mdns_cache.hpp"
#include "vyn/net/discovery/mdns_wire.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/proto/limits.hpp"

VYN_FUZZ_TARGET(mdns_datagram) {
    namespace d = vyn::net::discovery;
    auto msg = d::mdns_decode({data, size});
    if (!msg || msg->answers.empty()) return 0;
    namespace limits = vyn::proto::limits;
    for (const auto& rec : msg->answers) {
        const auto bounded = vyn::proto::endpoint_addr_bounded(rec.addr);
        VYN_FUZZ_CHECK(
            bounded.addrs.size() == rec.addr.addrs.size() && bounded.relays.size() == rec.addr.relays.size(),
            "a record is held to the address record's bound");
    }
    // The datagram's records heard again and again, each round with one more
    // address (so as new records), a moment apart: the table holds its bound.
    d::MdnsCache cache;
    const auto t0 = d::MdnsCache::Clock::now();
    constexpr std::uint8_t rounds = 8;
    for (std::uint8_t round = 0; round < rounds; ++round)
        for (auto rec : msg->answers) {
            rec.addr.addrs.insert(rec.addr.addrs.begin(), vyn::sys::SocketAddr::v4(0, 0, 0, round, 1));
            cache.learn(rec, t0 + std::chrono::milliseconds(round));
            VYN_FUZZ_CHECK(cache.size() <= limits::mdns_cached_records, "the table holds its bound");
        }
    for (const auto& rec : msg->answers)
        VYN_FUZZ_CHECK(
            cache.find(rec.addr.id, t0 + std::chrono::milliseconds(rounds) + limits::mdns_record_ttl).empty(),
            "nothing is believed past the cap");
    std::vector<d::MdnsRecord> back;
    for (const auto& packet : d::mdns_response(msg->answers)) {
        VYN_FUZZ_CHECK(packet.size() <= d::mdns_send_bytes, "a response fits one datagram");
        auto again = d::mdns_decode(packet);
        VYN_FUZZ_CHECK(again.has_value(), "our own response reads");
        back.insert(back.end(), again->answers.begin(), again->answers.end());
    }
    VYN_FUZZ_CHECK(back.size() == msg->answers.size(), "every record written is read back");
    for (std::size_t i = 0; i < back.size(); ++i) {
        VYN_FUZZ_CHECK(back[i].ttl == msg->answers[i].ttl, "the same time to live");
        // A record cut to fit one datagram keeps the front of its addresses.
        const auto was = vyn::proto::endpoint_addr_canonical(msg->answers[i].addr);
        const auto now = back[i].addr;
        VYN_FUZZ_CHECK(now.id == was.id, "the same id");
        VYN_FUZZ_CHECK(now.addrs.size() <= was.addrs.size() &&
                           std::equal(now.addrs.begin(), now.addrs.end(), was.addrs.begin()),
                       "the addresses read back are the record's, in its order");
    }
    return 0;
}
