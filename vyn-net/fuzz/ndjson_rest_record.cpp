// The serving node's decoder of rest streams and the requester's decoder of their replies, fed the same
// bytes.
#include "ndjson_properties.hpp"
#include "vyn/net/rest/rest_record.hpp"

VYN_FUZZ_TARGET(ndjson_rest_record) {
    vyn::fuzz::check_ndjson_decoder<vyn::net::rest::RestRecord>(data, size);
    return vyn::fuzz::check_ndjson_decoder<vyn::net::rest::RestReplyLine>(data, size);
}
