// The probed node's decoder of serve probe streams and the asker's decoder of their replies, fed the same
// bytes.
#include "ndjson_properties.hpp"
#include "vyn/net/serveprobe/serve_probe_record.hpp"

VYN_FUZZ_TARGET(ndjson_serve_probe_record) {
    vyn::fuzz::check_ndjson_decoder<vyn::net::serveprobe::ServeProbeRecord>(data, size);
    return vyn::fuzz::check_ndjson_decoder<vyn::net::serveprobe::ServeProbeReplyLine>(data, size);
}
