#pragma once
// The JSON forms of ServeRequest and ServeResult as they ride in "serve_request"
// and "serve_result" envelopes. Written as one object: the tag ("op" or
// "outcome") first, then every field of the variant in order, null for an
// absent optional. Read from an object (tag anywhere, unknown keys skipped, the
// first fault in key order reported) or from an array (the tag, then the
// fields in order); failures carry one message text in the form the other end
// of the wire has always used ("missing field `op`", "unknown variant `x`,
// expected one of ...", "invalid type: ..., expected ...").

#include <expected>
#include <string>

#include "vyn/daemon/serve_client.hpp"
#include "vyn/proto/record_codec.hpp"

namespace vyn::daemon {

proto::Json serve_request_json(const ServeRequest& request);
proto::Json serve_result_json(const ServeResult& result);

std::expected<ServeRequest, std::string> serve_request_read(const proto::Json& payload);
std::expected<ServeResult, std::string> serve_result_read(const proto::Json& payload);

}  // namespace vyn::daemon
