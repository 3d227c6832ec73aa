// The knocking side's decoder of knock replies, fed the knocked node.
#include "ndjson_properties.hpp"
#include "vyn/net/knockmsg/knockmsg.hpp"

VYN_FUZZ_TARGET(ndjson_knock_reply) {
    return vyn::fuzz::check_ndjson_decoder<vyn::net::wire::KnockReply>(data, size);
}
