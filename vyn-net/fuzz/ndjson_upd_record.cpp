// The receiver's decoder of upd records, fed a peer's stream.
#include "ndjson_properties.hpp"
#include "vyn/net/update/upd_records.hpp"

VYN_FUZZ_TARGET(ndjson_upd_record) {
    return vyn::fuzz::check_ndjson_decoder<vyn::net::update::UpdRecord>(data, size);
}
