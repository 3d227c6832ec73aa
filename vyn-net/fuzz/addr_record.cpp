// The reader of address records found by wide-area lookup, where any host on
// the internet can answer: whatever the item holds, a record is taken only
// under the key asked for, with a signature that holds, naming that key, and
// fresh; then it is an address within its bound. The input is split into a
// value and a signature; a second pass signs the value properly, so the reader
// past the signature is reached too.
#include <algorithm>

#include "harness.hpp"
#include "vyn/net/discovery/addr_record.hpp"
#include "vyn/proto/limits.hpp"

VYN_FUZZ_TARGET(addr_record) {
    namespace d = vyn::net::discovery;
    namespace p = vyn::proto;
    static const auto key = [] {
        std::array<std::uint8_t, 32> seed{};
        seed[0] = 7;
        return p::signing_key_from_bytes(seed);
    }();
    constexpr std::int64_t now = 1'800'000'000;
    if (size < 9) return 0;
    std::int64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq = (seq << 8) | data[i];
    d::AddrRecordItem item;
    item.key = p::public_key_bytes(key.public_key());
    item.seq = seq;
    item.value.assign(reinterpret_cast<const char*>(data + 8), size - 8);
    auto forged = d::addr_record_read(item, key.public_key(), now);
    VYN_FUZZ_CHECK(!forged.has_value(), "an unsigned item is never taken");
    // The same value, signed by the key it is stored under.
    const auto bytes = d::addr_record_signed_bytes(item.salt, item.seq, item.value);
    item.sig = key.sign(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    auto got = d::addr_record_read(item, key.public_key(), now);
    if (!got) return 0;
    VYN_FUZZ_CHECK(item.value.size() <= p::limits::addr_record_bytes, "a taken value is within its bound");
    VYN_FUZZ_CHECK(got->id == key.public_key(), "a taken record names the key it was asked for");
    VYN_FUZZ_CHECK(now - seq <= p::limits::addr_record_max_age.count() &&
                       seq - now <= p::limits::addr_record_future_slack.count(),
                   "a taken record is fresh");
    VYN_FUZZ_CHECK(p::endpoint_addr_text(*got).size() <= p::limits::endpoint_addr_bytes,
                   "a taken address is within its bound");
    // A record stored under a key several endpoints share is what the next
    // holder's put is made from: that put is within the table's bound, reads
    // back, holds all of the holder's own addresses and only what either
    // gave.
    p::EndpointAddr own{key.public_key(), {*vyn::sys::parse_socket_addr("198.18.3.4:4433")},
                        {"turn:198.18.0.1:3478?peer=198.18.0.1:50009"}};
    const auto shared = d::addr_record_sign_shared(key, own, *got, now + 1);
    VYN_FUZZ_CHECK(shared.value.size() <= p::limits::addr_record_bytes, "a shared record is within its bound");
    auto back = d::addr_record_read(shared, key.public_key(), now + 1);
    VYN_FUZZ_CHECK(back.has_value(), "a shared record reads back");
    VYN_FUZZ_CHECK(d::addr_record_holds(*back, own), "a shared record holds its holder's own addresses");
    for (const auto& a : back->addrs)
        VYN_FUZZ_CHECK(a == own.addrs[0] || std::find(got->addrs.begin(), got->addrs.end(), a) != got->addrs.end(),
                       "a shared record adds no address of its own making");
    return 0;
}
