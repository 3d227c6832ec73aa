// The requester's decoder of fork replies, fed the serving node.
#include "ndjson_properties.hpp"
#include "vyn/net/forkmsg/forkmsg.hpp"

VYN_FUZZ_TARGET(ndjson_fork_reply) {
    return vyn::fuzz::check_ndjson_decoder<vyn::net::wire::ForkReply>(data, size);
}
