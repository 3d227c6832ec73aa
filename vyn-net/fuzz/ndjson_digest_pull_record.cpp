// The serving node's decoder of digest pull streams and the requester's decoder of their replies, fed the
// same bytes.
#include "ndjson_properties.hpp"
#include "vyn/net/digestpull/digest_pull_record.hpp"

VYN_FUZZ_TARGET(ndjson_digest_pull_record) {
    vyn::fuzz::check_ndjson_decoder<vyn::net::digestpull::DigestPullRecord>(data, size);
    return vyn::fuzz::check_ndjson_decoder<vyn::net::digestpull::DigestPullReplyLine>(data, size);
}
