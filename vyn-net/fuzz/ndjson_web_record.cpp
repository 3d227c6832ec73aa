// The asker's decoder of web records, fed an owner's stream.
#include "ndjson_properties.hpp"
#include "vyn/net/webmsg/web_records.hpp"

VYN_FUZZ_TARGET(ndjson_web_record) {
    return vyn::fuzz::check_ndjson_decoder<vyn::net::webmsg::WebRecord>(data, size);
}
