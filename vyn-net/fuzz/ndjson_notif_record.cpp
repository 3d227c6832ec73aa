// The receiver's decoder of notif records, fed a peer's stream.
#include "ndjson_properties.hpp"
#include "vyn/net/notif/notif_record.hpp"

VYN_FUZZ_TARGET(ndjson_notif_record) {
    return vyn::fuzz::check_ndjson_decoder<vyn::net::notif::NotifRecord>(data, size);
}
