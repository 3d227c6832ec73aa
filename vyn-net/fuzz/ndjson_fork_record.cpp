// The fork handler's decoder of fork requests, fed the requesting node.
#include "peer_request_properties.hpp"
#include "vyn/net/forkmsg/forkmsg.hpp"

VYN_FUZZ_TARGET(ndjson_fork_record) {
    using vyn::net::wire::ForkRecord;
    vyn::fuzz::check_claim_never_changes<ForkRecord>(data, size, "requester_node_claimed");
    return vyn::fuzz::check_ndjson_decoder<ForkRecord>(data, size);
}
