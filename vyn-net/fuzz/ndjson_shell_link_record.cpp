// The serving node's decoder of shell link streams and the requester's decoder of their replies, fed the same
// bytes.
#include "ndjson_properties.hpp"
#include "vyn/net/shelllink/shell_link_record.hpp"

VYN_FUZZ_TARGET(ndjson_shell_link_record) {
    vyn::fuzz::check_ndjson_decoder<vyn::net::shelllink::ShellLinkRecord>(data, size);
    return vyn::fuzz::check_ndjson_decoder<vyn::net::shelllink::ShellLinkReplyLine>(data, size);
}
