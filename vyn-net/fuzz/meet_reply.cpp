// The joiner's reader of a meet reply, the bytes any node that knows a
// subnet's name can send: a length word past 4,096 is refused before a body
// is read, and a body that reads is an address within its bound.
#include "harness.hpp"
#include "vyn/net/pairing/meet.hpp"
#include "vyn/proto/limits.hpp"

VYN_FUZZ_TARGET(meet_reply) {
    namespace n = vyn::net;
    namespace p = vyn::proto;
    if (size < 4) return 0;
    auto len = n::meet_reply_length(std::span<const std::uint8_t, 4>(data, 4));
    const std::uint32_t word = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                               (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
    VYN_FUZZ_CHECK(len.has_value() == (word <= p::limits::meet_reply_bytes), "the length bound is exact");
    if (!len) return 0;
    const std::size_t body = std::min<std::size_t>(*len, size - 4);
    auto addr = n::meet_reply_addr(std::span<const std::uint8_t>(data + 4, body));
    if (!addr) {
        VYN_FUZZ_CHECK(addr.error().text().starts_with("rendezvous meet protocol error: decode addr: "),
                       "a bad body is a decode failure");
        return 0;
    }
    VYN_FUZZ_CHECK(p::endpoint_addr_text(*addr).size() <= p::limits::endpoint_addr_bytes,
                   "an accepted address stays within its bound");
    return 0;
}
