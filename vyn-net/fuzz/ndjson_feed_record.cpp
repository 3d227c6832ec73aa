// The receiver's decoder of feed records, fed a peer's stream.
#include "ndjson_properties.hpp"
#include "vyn/net/replicate/feed_records.hpp"

VYN_FUZZ_TARGET(ndjson_feed_record) {
    return vyn::fuzz::check_ndjson_decoder<vyn::net::replicate::RegistryFeedRecord>(data, size);
}
