// The receiver's decoder of sync records, fed a peer's stream.
#include "ndjson_properties.hpp"
#include "vyn/net/sync/sync_records.hpp"

VYN_FUZZ_TARGET(ndjson_sync_record) {
    return vyn::fuzz::check_ndjson_decoder<vyn::net::sync::SyncRecord>(data, size);
}
