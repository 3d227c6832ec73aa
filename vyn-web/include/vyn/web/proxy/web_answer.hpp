#pragma once
// The answering side of the web proxy, in the brain: a Web stream that another
// node opened to this one, handed over by the dispatch loop with the broker
// client it reads the stream through. A fetch is admitted (the node's access
// rules for the entry's origin, the entry's audience, a message page's owner
// or sender), routed through this node's own web routes and answered with a
// reply head, the body in blocks and an end record; a serve-for is checked
// (access, audience, the origin message that names the path) and the path
// published for the audience. One diagnostic line on standard error each.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/net/webmsg/web_owner.hpp"

namespace vyn::web {

// What the answering side reaches outside this module: the daemon fills it.
struct WebAnswerEnv {
    std::filesystem::path home;
    // This node's name (the computer name); none: the node has none.
    std::function<std::optional<std::string>()> host_name;
    // The serve host's scoped registration of a serve-for's path.
    std::function<net::webmsg::RegistryAnswer(const net::webmsg::ServeFor&, std::uint64_t now_ms)>
        record_scoped;
    // The daemon's docs port (its DocsStatus), or why it is unknown.
    std::function<std::expected<std::uint16_t, std::string>()> docs_port;
};

// The node's services behind the owner's answer: its routes, its access
// policy ("WEB"), its subnet registries and message records.
std::unique_ptr<net::webmsg::WebOwnerServices> node_web_services(const WebAnswerEnv& env);

// Answers the stream whose first record the dispatch loop read, over the
// stream's sink, and writes its one diagnostic line. The outcome when the
// answer went out (whole, or as a refusal or failure record); the error when
// writing the stream or reading a served file failed midway.
std::expected<net::webmsg::WebServeOutcome, std::string> answer_web_stream_on(
    net::webmsg::WebStreamSink& sink, std::uint64_t stream_id, std::string_view peer,
    std::string_view first_line, net::webmsg::WebOwnerServices& services, std::uint64_t now_ms);

// The diagnostic line of an outcome ("WEB_STREAM: ..." or "WEB_SERVE_FOR: ...").
std::string web_answer_line(std::uint64_t stream_id, std::string_view peer, std::string_view first_line,
                            const net::webmsg::WebServeOutcome& outcome);

}  // namespace vyn::web
