// The reader of what a TURN relay server (or anyone sending from its address)
// sends a node. A message read is held to its bounds and writes out again as
// the same attributes; ChannelData stays within its datagram; and a client in
// the middle of allocating, fed the bytes, never believes an unsigned answer
// nor grows its tables, whatever the server says.
#include <algorithm>

#include "harness.hpp"
#include "vyn/net/quic/turn.hpp"
#include "vyn/proto/limits.hpp"

VYN_FUZZ_TARGET(turn_message) {
    namespace turn = vyn::net::quic::turn;
    namespace limits = vyn::proto::limits;
    const std::span<const std::uint8_t> bytes{data, size};
    if (auto m = turn::decode(bytes)) {
        VYN_FUZZ_CHECK(size <= limits::turn_message_bytes, "a message is held to its bound");
        VYN_FUZZ_CHECK(m->attrs.size() <= limits::turn_message_attributes,
                       "attributes are held to their bound");
        for (const auto& a : m->attrs)
            if (a.type == turn::attr::realm || a.type == turn::attr::nonce)
                VYN_FUZZ_CHECK(a.value.size() <= limits::turn_text_bytes + 4,
                               "texts are held to their bound");
        if (!m->integrity_at) {
            auto again = turn::decode(turn::encode(m->method, m->cls, m->txid, m->attrs));
            VYN_FUZZ_CHECK(again.has_value(), "what was read writes out and reads back");
            VYN_FUZZ_CHECK(again->method == m->method && again->cls == m->cls && again->txid == m->txid,
                           "the same header");
            VYN_FUZZ_CHECK(again->attrs.size() == m->attrs.size(), "the same attributes");
            for (std::size_t i = 0; i < m->attrs.size(); ++i)
                VYN_FUZZ_CHECK(
                    again->attrs[i].type == m->attrs[i].type && again->attrs[i].value == m->attrs[i].value,
                    "each attribute the same");
        }
        for (const auto& a : m->attrs)
            if (auto addr = turn::xor_address(a, m->txid)) {
                // The first byte is reserved, and not read.
                const auto back = turn::xor_address_value(*addr, m->txid);
                VYN_FUZZ_CHECK(back.size() == a.value.size() &&
                                   std::equal(back.begin() + 1, back.end(), a.value.begin() + 1),
                               "an address reads back");
            }
    }
    if (auto cd = turn::channel_data_decode(bytes))
        VYN_FUZZ_CHECK(cd->data.data() >= data + 4 && cd->data.data() + cd->data.size() <= data + size,
                       "ChannelData stays within its datagram");

    // A client at each step of allocating takes the bytes as the server's.
    turn::Client client({"user", "password"});
    (void)client.allocate();
    for (int round = 0; round < 4; ++round) {
        auto e = client.on_datagram(bytes);
        VYN_FUZZ_CHECK(e.kind != turn::Event::Kind::Allocated,
                       "no answer is believed unsigned by a key never made");
        VYN_FUZZ_CHECK(e.kind != turn::Event::Kind::Data, "no peer's data before an allocation");
        if (e.kind == turn::Event::Kind::Send) {
            VYN_FUZZ_CHECK(e.out.size() <= limits::turn_message_bytes, "a retry fits a message");
        }
        (void)client.create_permission(vyn::sys::SocketAddr::v4(127, 0, 0, 1, 9));
    }
    return 0;
}
