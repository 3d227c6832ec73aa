#include "vyn/cli/wansend/remote_call.hpp"

#include <fmt/format.h>

#include <variant>

#include "vyn/net/rest/rest_record.hpp"
#include "vyn/net/shelllink/shell_link_record.hpp"
#include "vyn/net/xnode/digest_pull_client.hpp"
#include "vyn/net/xnode/shell_link.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/home.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli::wansend {

namespace {

template <class Payload>
RemoteCallOutcome<Payload> remote_call_error(std::string text) {
    RemoteCallOutcome<Payload> out;
    out.kind = RemoteCallOutcome<Payload>::Kind::Error;
    out.text = std::move(text);
    return out;
}

template <class Payload>
RemoteCallOutcome<Payload> remote_call_at(typename RemoteCallOutcome<Payload>::Kind kind, std::string_view node) {
    RemoteCallOutcome<Payload> out;
    out.kind = kind;
    out.node = std::string(node);
    return out;
}

// Where the call goes, or the outcome that ends it before any dial.
struct RemoteCallTarget {
    std::string endpoint;
    std::string node;
    proto::Json address;
};

// The worker's target and route steps. `split_local` keeps this node and no
// node apart (the digest member's Local and NotFound).
template <class Payload>
std::variant<RemoteCallTarget, RemoteCallOutcome<Payload>> remote_call_target(const RosterSnapshot& snapshot,
                                                                             std::string_view own_node,
                                                                             const std::filesystem::path& home,
                                                                             std::string_view target,
                                                                             bool split_local) {
    using K = typename RemoteCallOutcome<Payload>::Kind;
    auto addr = proto::parse_qualified_addr(target);
    if (!addr) return remote_call_error<Payload>(fmt::format("bad address: {}", addr.error().text()));
    const auto view = store::visibility_view_load_in(home);
    const auto resolved = registry_resolve_target_in(home, snapshot, *addr, own_node, view);
    if (const auto* ambiguous = std::get_if<net::registry::InstanceAmbiguous>(&resolved)) {
        RemoteCallOutcome<Payload> out;
        out.kind = K::Ambiguous;
        out.text = ambiguous_target_message(addr->endpoint, *ambiguous, snapshot);
        return out;
    }
    const auto* found = std::get_if<net::registry::InstanceFound>(&resolved);
    if (!found) return remote_call_at<Payload>(split_local ? K::NotFound : K::NotRemote, {});
    if (found->instance.node == own_node) return remote_call_at<Payload>(split_local ? K::Local : K::NotRemote, {});
    auto address = route_node_address(home, found->instance.node);
    if (!address)
        return remote_call_error<Payload>(fmt::format("no dialable address for {}", found->instance.node));
    return RemoteCallTarget{addr->endpoint, found->instance.node, std::move(*address)};
}

// The attempt's dial, with origin none; the error is its text.
std::expected<net::xnode::Peer, std::string> remote_call_dial(wire::BrokerClient& client,
                                                              const RemoteCallTarget& target) {
    auto dialed = wire::broker_net_dial(client, target.address);
    if (!dialed) return std::unexpected(dialed.error().text());
    auto peer = net::xnode::Peer::of(*dialed);
    if (peer.node_id.empty()) peer.node_id = target.node;
    return peer;
}

// The frame's first steps, shared by the three members: identity, snapshot,
// daemon and broker, op counter. The error is the member's Error text.
struct RemoteCallFrame {
    std::string own;
    RosterSnapshot snapshot;
    std::optional<wire::BrokerClient> client;
    CliOpDraw draw;
};

std::expected<RemoteCallFrame, std::string> remote_call_frame(const std::filesystem::path& home,
                                                              const BrokerLink& link) {
    RemoteCallFrame frame;
    auto own = own_node_identity(home);
    if (!own) return std::unexpected(own.error());
    frame.own = std::move(*own);
    frame.snapshot = net::registry::roster_snapshot_read(store::registry_dir_in(home));
    auto client = link();
    if (!client) return std::unexpected(client.error());
    frame.client.emplace(std::move(*client));
    auto draw = cli_op_take(home);
    if (!draw) return std::unexpected(fmt::format("op counter: {}", draw.error()));
    frame.draw = std::move(*draw);
    return frame;
}

}  // namespace

// ---- Shell ------------------------------------------------------------------------------

ShellCallOutcome shell_remote_worker(wire::BrokerClient& client, const RosterSnapshot& snapshot,
                                     std::string_view own_node, const std::filesystem::path& home,
                                     std::string_view target, const ShellCallFields& fields, std::string_view op_id,
                                     OpOrigin origin) {
    using K = ShellCallOutcome::Kind;
    auto place = remote_call_target<ReplyTexts>(snapshot, own_node, home, target, /*split_local=*/false);
    if (auto* ended = std::get_if<ShellCallOutcome>(&place)) return std::move(*ended);
    const auto& to = std::get<RemoteCallTarget>(place);
    auto peer = remote_call_dial(client, to);
    if (!peer) return remote_call_error<ReplyTexts>(peer.error());
    const net::shelllink::ShellLinkRequest request{fields.owner, fields.shell_ref, fields.action, fields.args,
                                                   std::string(op_id)};
    auto answer = net::xnode::shell_link_request(client, *peer, request, origin);
    if (!answer) return remote_call_error<ReplyTexts>(answer.error().text());
    using L = net::xnode::LinkClientOutcome::Kind;
    switch (answer->kind) {
        case L::Ok: {
            auto out = remote_call_at<ReplyTexts>(K::Done, to.node);
            out.payload = ReplyTexts{"ok", answer->detail};
            return out;
        }
        case L::NoShell:
            return remote_call_at<ReplyTexts>(K::NoEdge, to.node);
        case L::Failed: {
            auto out = remote_call_at<ReplyTexts>(K::Failed, to.node);
            out.detail = answer->detail;
            return out;
        }
        case L::NoReply:
            break;
    }
    return remote_call_at<ReplyTexts>(K::Refused, to.node);
}

ShellCallOutcome shell_remote_cli(const std::filesystem::path& home, std::string_view target,
                                  const ShellCallFields& fields, const BrokerLink& link) {
    auto frame = remote_call_frame(home, link);
    if (!frame) return remote_call_error<ReplyTexts>(frame.error());
    auto origin = cli_op_origin_next(frame->draw);
    if (!origin) return remote_call_error<ReplyTexts>(fmt::format("op counter: {}", origin.error()));
    return shell_remote_worker(*frame->client, frame->snapshot, frame->own, home, target, fields,
                               op_id_text(frame->own, origin->op_id), *origin);
}

ShellCallOutcome shell_remote_cli(const std::filesystem::path& home, std::string_view target,
                                  const ShellCallFields& fields) {
    return shell_remote_cli(home, target, fields, broker_link_for_home(home));
}

// ---- Digest -----------------------------------------------------------------------------

DigestCallOutcome digest_remote_worker(wire::BrokerClient& client, const RosterSnapshot& snapshot,
                                       std::string_view own_node, const std::filesystem::path& home,
                                       std::string_view target, std::optional<std::uint64_t> window_turns,
                                       std::string_view op_id, OpOrigin origin) {
    using K = DigestCallOutcome::Kind;
    auto place = remote_call_target<net::digestpull::SnapshotPayload>(snapshot, own_node, home, target, /*split_local=*/true);
    if (auto* ended = std::get_if<DigestCallOutcome>(&place)) return std::move(*ended);
    const auto& to = std::get<RemoteCallTarget>(place);
    auto peer = remote_call_dial(client, to);
    if (!peer) return remote_call_error<net::digestpull::SnapshotPayload>(peer.error());
    auto answer = net::xnode::digest_pull_request(client, *peer, to.endpoint, window_turns, op_id, origin);
    if (!answer) return remote_call_error<net::digestpull::SnapshotPayload>(answer.error().text());
    using D = net::digestpull::DigestPullReading::Kind;
    switch (answer->kind) {
        case D::Snapshot: {
            auto out = remote_call_at<net::digestpull::SnapshotPayload>(K::Done, to.node);
            out.payload = answer->snapshot;
            return out;
        }
        case D::NoDigest:
            return remote_call_at<net::digestpull::SnapshotPayload>(K::NoEdge, to.node);
        case D::Failed: {
            auto out = remote_call_at<net::digestpull::SnapshotPayload>(K::Failed, to.node);
            out.detail = answer->text;
            return out;
        }
        case D::Unanswered:
            return remote_call_at<net::digestpull::SnapshotPayload>(K::Refused, to.node);
        case D::NeverAnswered:
        case D::StreamFailed:
            break;
    }
    return remote_call_error<net::digestpull::SnapshotPayload>(answer->text);
}

DigestCallOutcome digest_remote_cli(const std::filesystem::path& home, std::string_view target,
                                    std::optional<std::uint64_t> window_turns, const BrokerLink& link) {
    auto frame = remote_call_frame(home, link);
    if (!frame) return remote_call_error<net::digestpull::SnapshotPayload>(frame.error());
    auto origin = cli_op_origin_next(frame->draw);
    if (!origin) return remote_call_error<net::digestpull::SnapshotPayload>(fmt::format("op counter: {}", origin.error()));
    return digest_remote_worker(*frame->client, frame->snapshot, frame->own, home, target, window_turns,
                                op_id_text(frame->own, origin->op_id), *origin);
}

DigestCallOutcome digest_remote_cli(const std::filesystem::path& home, std::string_view target,
                                    std::optional<std::uint64_t> window_turns) {
    return digest_remote_cli(home, target, window_turns, broker_link_for_home(home));
}

// ---- Rest edge ----------------------------------------------------------------------------

RestCallOutcome rest_edge_worker(wire::BrokerClient& client, const RosterSnapshot& snapshot,
                                 std::string_view own_node, const std::filesystem::path& home,
                                 std::string_view target, std::string_view event, CliOpDraw& draw) {
    using K = RestCallOutcome::Kind;
    auto place = remote_call_target<ReplyTexts>(snapshot, own_node, home, target, /*split_local=*/false);
    if (auto* ended = std::get_if<RestCallOutcome>(&place)) return std::move(*ended);
    const auto& to = std::get<RemoteCallTarget>(place);
    std::string node = to.node;
    auto attempt = [&](OpOrigin origin) -> std::expected<net::rest::RestReading, std::string> {
        auto peer = remote_call_dial(client, to);
        if (!peer) return std::unexpected(peer.error());
        const net::rest::RestRequest request{to.endpoint, std::string(event), op_id_text(own_node, origin.op_id)};
        auto answer = net::xnode::rest_request(client, *peer, origin, request);
        if (!answer) return std::unexpected(answer.error().text());
        return *answer;
    };
    auto answer = with_origin_retry(draw, attempt);
    if (!answer) return remote_call_error<ReplyTexts>(answer.error());
    using R = net::rest::RestReading::Kind;
    switch (answer->kind) {
        case R::Edge: {
            auto out = remote_call_at<ReplyTexts>(K::Done, node);
            out.payload = ReplyTexts{"edge", answer->text};
            return out;
        }
        case R::NoEdge:
            return remote_call_at<ReplyTexts>(K::NoEdge, node);
        case R::Failed: {
            auto out = remote_call_at<ReplyTexts>(K::Failed, node);
            out.detail = answer->text;
            return out;
        }
        case R::Unanswered:
            return remote_call_at<ReplyTexts>(K::Refused, node);
        case R::TimedOut:
        case R::StreamFailed:
            break;
    }
    return remote_call_error<ReplyTexts>(answer->text);
}

RestCallOutcome rest_edge_cli(const std::filesystem::path& home, std::string_view target, std::string_view event,
                              const BrokerLink& link) {
    auto frame = remote_call_frame(home, link);
    if (!frame) return remote_call_error<ReplyTexts>(frame.error());
    return rest_edge_worker(*frame->client, frame->snapshot, frame->own, home, target, event, frame->draw);
}

RestCallOutcome rest_edge_cli(const std::filesystem::path& home, std::string_view target, std::string_view event) {
    return rest_edge_cli(home, target, event, broker_link_for_home(home));
}

}  // namespace vyn::cli::wansend
