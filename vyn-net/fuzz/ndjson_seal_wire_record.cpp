// The receiver's decoder of seal wire records, fed a peer's stream.
#include "ndjson_properties.hpp"
#include "vyn/net/sealmsg/seal_wire.hpp"

VYN_FUZZ_TARGET(ndjson_seal_wire_record) {
    return vyn::fuzz::check_ndjson_decoder<vyn::net::sealmsg::SealWireRecord>(data, size);
}
