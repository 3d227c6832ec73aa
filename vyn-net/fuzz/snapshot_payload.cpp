// The requester's parse of the snapshot text inside an "ok" digest reply, fed
// the payload a dialled node chose. Asserted: a snapshot that parses is
// written back as one compact text that parses equal, and rides in an "ok"
// reply line that decodes to the same payload; a refusal says why.
#include <string>

#include "harness.hpp"
#include "vyn/net/digestpull/snapshot_payload.hpp"

VYN_FUZZ_TARGET(snapshot_payload) {
    using namespace vyn::net::digestpull;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = snapshot_payload_parse(text);
    if (!parsed) {
        VYN_FUZZ_CHECK(!parsed.error().empty(), "a refusal says why");
        return 0;
    }
    const std::string again = snapshot_payload_text(*parsed);
    VYN_FUZZ_CHECK(again.find('\n') == std::string::npos, "the snapshot text is compact");
    const auto back = snapshot_payload_parse(again);
    VYN_FUZZ_CHECK(back.has_value() && *back == *parsed, "a written snapshot parses equal");
    const std::string line =
        vyn::net::wire::ndjson_encode_line(DigestPullRecord(digest_pull_ok_reply(*parsed)));
    VYN_FUZZ_CHECK(line.find('\n') == line.size() - 1, "the reply is one line");
    const auto reply = vyn::net::wire::ndjson_decode_line<DigestPullRecord>(
        std::string_view(line).substr(0, line.size() - 1));
    VYN_FUZZ_CHECK(reply.has_value() && std::get<DigestPullReply>(*reply).payload == again,
                   "the payload rides the line unchanged");
    return 0;
}
