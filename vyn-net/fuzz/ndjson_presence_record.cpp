// The presence feed's decoder of probes, fed the asking node.
#include "peer_request_properties.hpp"
#include "vyn/net/presencemsg/presencemsg.hpp"

VYN_FUZZ_TARGET(ndjson_presence_record) {
    using vyn::net::wire::PresenceRecord;
    vyn::fuzz::check_claim_never_changes<PresenceRecord>(data, size, "asker_node_claimed");
    return vyn::fuzz::check_ndjson_decoder<PresenceRecord>(data, size);
}
