// The reader of what any host on the link sends to the mDNS socket. Whatever
// it takes as one of our records writes out within a datagram and reads back
// as the same record.
#include <algorithm>

#include "harness.hpp"
#include "vyn/net/discovery/mdns_wire.hpp"
#include "vyn/proto/endpoint_addr.hpp"

VYN_FUZZ_TARGET(mdns_datagram) {
    namespace d = vyn::net::discovery;
    auto msg = d::mdns_decode({data, size});
    if (!msg || msg->answers.empty()) return 0;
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
