// The asking side's decoder of presence replies, fed the serving node.
#include "ndjson_properties.hpp"
#include "vyn/net/presencemsg/presencemsg.hpp"

VYN_FUZZ_TARGET(ndjson_presence_reply) {
    return vyn::fuzz::check_ndjson_decoder<vyn::net::wire::PresenceReply>(data, size);
}
