// The knock feed's decoder of knock records, fed the knocking node.
#include "peer_request_properties.hpp"
#include "vyn/net/knockmsg/knockmsg.hpp"

VYN_FUZZ_TARGET(ndjson_knock_record) {
    using vyn::net::wire::KnockRecord;
    vyn::fuzz::check_claim_never_changes<KnockRecord>(data, size, "knocker_node_claimed");
    return vyn::fuzz::check_ndjson_decoder<KnockRecord>(data, size);
}
