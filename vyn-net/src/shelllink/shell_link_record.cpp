#include "vyn/net/shelllink/shell_link_record.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "vyn/net/wire/ndjson_codec.hpp"
#include "vyn/proto/endpoint_id.hpp"

namespace vyn::proto {

template <>
struct Codec<net::shelllink::ShellLinkRequest> {
    using R = net::shelllink::ShellLinkRequest;
    static constexpr auto fields = std::tuple{
        field("owner", &R::owner), field("shell_ref", &R::shell_ref), field("action", &R::action),
        field("args", &R::args),   field("op_id", &R::op_id),
    };
};

template <>
struct Codec<net::shelllink::ShellLinkReply> {
    using R = net::shelllink::ShellLinkReply;
    static constexpr auto fields = std::tuple{
        field("outcome", &R::outcome),
        field("detail", &R::detail),
    };
};

template <>
struct TaggedUnion<net::shelllink::ShellLinkRecord> {
    static constexpr std::string_view tag = "kind";
    static constexpr auto words = kind_words<net::shelllink::ShellLinkRecord>(
        kind<net::shelllink::ShellLinkRequest>("request"), kind<net::shelllink::ShellLinkReply>("reply"));
};

template <>
struct TaggedUnion<net::shelllink::ShellLinkReplyLine> {
    static constexpr std::string_view tag = "kind";
    static constexpr auto words =
        kind_words<net::shelllink::ShellLinkReplyLine>(kind<net::shelllink::ShellLinkReply>("reply"));
};

}  // namespace vyn::proto

VYN_NDJSON_RECORD(vyn::net::shelllink::ShellLinkRecord);
VYN_NDJSON_RECORD(vyn::net::shelllink::ShellLinkReplyLine);

namespace vyn::net::shelllink {

ShellLinkRequest shell_link_relink_request(std::string owner, std::string shell_ref, bool force,
                                           std::string op_id) {
    std::vector<std::string> args;
    if (force) args.emplace_back("--force");
    return {std::move(owner), std::move(shell_ref), "relink", std::move(args), std::move(op_id)};
}

ShellLinkRequest shell_link_cmd_request(std::string owner, std::string shell_ref, std::string op,
                                        std::vector<std::string> op_args, std::string op_id) {
    std::vector<std::string> args;
    args.reserve(op_args.size() + 1);
    args.push_back(std::move(op));
    for (auto& arg : op_args)
        args.push_back(std::move(arg));
    return {std::move(owner), std::move(shell_ref), "cmd", std::move(args), std::move(op_id)};
}

ShellLinkRequest shell_link_drive_request(std::string owner, std::string shell_ref, std::string drive_type,
                                          std::string payload, std::string op_id) {
    std::vector<std::string> args{std::move(drive_type), std::move(payload)};
    return {std::move(owner), std::move(shell_ref), "drive", std::move(args), std::move(op_id)};
}

bool shell_link_names_pass(std::string_view owner, std::string_view shell_ref) {
    if (!proto::validate_endpoint_id(owner)) return false;
    if (shell_ref.empty() || shell_ref == "." || shell_ref == "..") return false;
    // A NUL ends the name where the OS reads it: "..\0x" would look up "..".
    return shell_ref.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<ShellLinkAction, ShellLinkReply> shell_link_action(const ShellLinkRequest& request) {
    const auto& args = request.args;
    if (request.action == "relink")
        return Relink{std::find(args.begin(), args.end(), "--force") != args.end()};
    if (request.action == "cmd") {
        if (args.empty()) return std::unexpected(ShellLinkReply{"fail", "cmd action needs <op> [args…]"});
        return Cmd{args.front(), std::vector<std::string>(args.begin() + 1, args.end())};
    }
    if (request.action == "drive") {
        if (args.empty())
            return std::unexpected(ShellLinkReply{"fail", "drive action needs <drive-type> <payload>"});
        std::string payload;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (i > 1) payload += ' ';
            payload += args[i];
        }
        return Drive{args.front(), std::move(payload)};
    }
    return std::unexpected(ShellLinkReply{
        "fail", fmt::format("unknown shell-link action {} (op {})", request.action, request.op_id)});
}

wire::ReplyWait<ShellLinkReplyLine> shell_link_reply_wait(std::chrono::steady_clock::time_point start,
                                                          std::chrono::milliseconds read_deadline) {
    return wire::ReplyWait<ShellLinkReplyLine>(start, read_deadline, wire::ReplyBudget::CountsOnce);
}

ShellLinkReading shell_link_reading(const wire::ReplyWaitResult<ShellLinkReplyLine>& result) {
    using K = ShellLinkReading::Kind;
    using W = wire::ReplyWaitResult<ShellLinkReplyLine>::Kind;
    switch (result.kind) {
        case W::Reply:
            break;
        case W::Ended:
            return {K::Unanswered, {}};
        case W::Silent:
            return {K::TimedOut, {}};
        case W::Failed:
            return {K::StreamFailed, result.error};
    }
    const ShellLinkReply& reply = std::get<0>(*result.reply);
    if (reply.outcome == "ok") return {K::Done, reply.detail};
    if (reply.outcome == "no_shell") return {K::NoShell, {}};
    return {K::Failed, reply.detail};
}

}  // namespace vyn::net::shelllink
