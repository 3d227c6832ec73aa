// The receiver's decoder of wan messages, fed a peer's stream.
#include "ndjson_properties.hpp"
#include "vyn/net/wire/wanmsg.hpp"

VYN_FUZZ_TARGET(ndjson_wan_message) {
    return vyn::fuzz::check_ndjson_decoder<vyn::net::wire::WanMessage>(data, size);
}
