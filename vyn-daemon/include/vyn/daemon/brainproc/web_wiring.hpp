// The web exchanges between nodes wired to this home, as the brain runs them:
// the answer this node gives a peer's Web stream (a fetch of its web view, or
// a serve-for of one of its paths, which the serve host registers in-process),
// and the serve-for this node asks of another when a person's message quotes
// a path on the sending machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vyn/brain/dispatch/dispatch.hpp"
#include "vyn/net/webmsg/web_owner.hpp"
#include "vyn/net/xnode/wan_receive.hpp"

namespace vyn::daemon {

// This node's services to a peer's Web stream: its web routes, its access
// rules, its subnet registries and message records, and the serve host
// (in-process) for a serve-for's registration.
std::unique_ptr<net::webmsg::WebOwnerServices> web_owner_services_for_home(const std::filesystem::path& home);

// The dispatcher's handler of Web streams: the opener answered on the stream
// with the end of this side, one "WEB_STREAM: " or "WEB_SERVE_FOR: " line each.
brain::dispatch::StreamHandler web_stream_handler(const std::filesystem::path& home);

// The receiver's serve-for: asks `job.sender_node` through this node's broker
// to serve `path` for the recipient. A failure to carry the request comes
// back unanswered, with its reason.
net::xnode::ServeForRequest serve_for_request_for_home(const std::filesystem::path& home);

}  // namespace vyn::daemon
