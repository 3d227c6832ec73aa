// The redeeming side's decoder of redeem replies, fed the serving node.
#include "ndjson_properties.hpp"
#include "vyn/net/redeemmsg/redeemmsg.hpp"

VYN_FUZZ_TARGET(ndjson_redeem_reply) {
    return vyn::fuzz::check_ndjson_decoder<vyn::net::wire::RedeemReply>(data, size);
}
