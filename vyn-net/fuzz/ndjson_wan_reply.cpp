// The sender's decoder of wan replies, fed the node it dialled.
#include "ndjson_properties.hpp"
#include "vyn/net/wire/wanmsg.hpp"

VYN_FUZZ_TARGET(ndjson_wan_reply) {
    return vyn::fuzz::check_ndjson_decoder<vyn::net::wire::WanReply>(data, size);
}
