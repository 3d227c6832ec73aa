#pragma once
// The records of a serve probe stream: does the probed node serve a given
// subnet? The asker writes one `ServeProbeRequest` and finishes its side; the
// probed node answers the first request with one `ServeProbeReply`. A node
// serves a subnet when it holds it and has not detached itself from it; an
// asker whose stream ends without a reply reads "not serving".
//
//     wire::FirstRequestRead<ServeProbeRecord>    the probed node's read
//     wire::ReplyWait<ServeProbeReplyLine>        the asker's wait

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/net/wire/first_request.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/net/wire/reply_wait.hpp"

namespace vyn::store {
struct SubnetStore;
struct AttachmentStore;
}  // namespace vyn::store

namespace vyn::net::serveprobe {

struct ServeProbeRequest {
    std::string serve_probe;  // the subnet asked about
    bool operator==(const ServeProbeRequest&) const = default;
};

struct ServeProbeReply {
    bool serving = false;
    bool operator==(const ServeProbeReply&) const = default;
};

// Tagged by "kind": "request" | "reply".
using ServeProbeRecord = std::variant<ServeProbeRequest, ServeProbeReply>;
// The asker's line type: a reply, tagged "reply"; any other line is skipped.
using ServeProbeReplyLine = std::variant<ServeProbeReply>;

// Whether this node serves `subnet`: it holds a subnet of that name in its
// subnet store and the name is not in its detached set. The name is only
// compared, never used as a path.
bool serve_probe_serving(const store::SubnetStore& subnets, const store::AttachmentStore& attachment,
                         std::string_view subnet);
ServeProbeReply serve_probe_reply(const store::SubnetStore& subnets, const store::AttachmentStore& attachment,
                                  const ServeProbeRequest& request);

// The asker's result: the first reply's `serving`; false when the stream
// ended without one; the stream's error, or a wait that ran out, as an error
// (which the command line counts as not serving).
std::expected<bool, std::string> serve_probe_reading(
    const wire::ReplyWaitResult<ServeProbeReplyLine>& result);

// The error of a wait that ran out before a reply.
inline constexpr std::string_view serve_probe_no_answer = "no serve probe reply within the wait";

}  // namespace vyn::net::serveprobe

VYN_NDJSON_EXTERN(vyn::net::serveprobe::ServeProbeRecord);
VYN_NDJSON_EXTERN(vyn::net::serveprobe::ServeProbeReplyLine);
