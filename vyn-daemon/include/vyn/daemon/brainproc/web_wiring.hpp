// The web exchanges between nodes wired to this home, as the brain runs them:
// the answer this node gives a peer's Web stream (a fetch of its web view, or
// a serve-for of one of its paths, which the serve host registers in-process),
// and the serve-for this node asks of another when a person's message quotes
// a path on the sending machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/brain/dispatch/dispatch.hpp"
#include "vyn/net/webmsg/web_owner.hpp"
#include "vyn/net/xnode/wan_receive.hpp"

namespace vyn::daemon {

// The node the subnet registries of `home` give for an endpoint: the node of
// the first instance in the first subnet (in subnet.json's order) whose
// registry lists one; none when none does.
std::optional<std::string> node_hosting_endpoint(const std::filesystem::path& home, std::string_view endpoint);

// The local web view's routing and answer, as the fetch side of a Web stream
// reaches them. Until the web routes are part of this build, a fetch is
// answered 501 with `web_view_not_built_text`.
struct WebViewHooks {
    std::function<net::webmsg::WebRouteTarget(std::string_view path)> route;
    std::function<net::webmsg::WebAnswer(const net::webmsg::Web& request)> answer;
};
inline constexpr std::string_view web_view_not_built_text =
    "NOT_BUILT: the web routes are not part of this build yet\n";

// This node's services to a peer's Web stream.
std::unique_ptr<net::webmsg::WebOwnerServices> web_owner_services_for_home(const std::filesystem::path& home,
                                                                           WebViewHooks view = {});

// The dispatcher's handler of Web streams: the opener answered on the stream
// with the end of this side, one "WEB_SERVE_FOR: " line per serve-for.
brain::dispatch::StreamHandler web_stream_handler(const std::filesystem::path& home, WebViewHooks view = {});

// The receiver's serve-for: asks `job.sender_node` through this node's broker
// to serve `path` for the recipient. A failure to carry the request comes
// back unanswered, with its reason.
net::xnode::ServeForRequest serve_for_request_for_home(const std::filesystem::path& home);

}  // namespace vyn::daemon
