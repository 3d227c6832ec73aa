#include "vyn/cli/wansend/members.hpp"

#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "vyn/cli/wansend/frame.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/net/quic/endpoint.hpp"
#include "vyn/net/xnode/serve_probe.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli::wansend {

std::expected<std::string, std::string> own_node_identity(const std::filesystem::path& home) {
    auto key = store::node_key_load_or_create_at(store::node_key_path_in(home));
    if (!key) return std::unexpected(fmt::format("node identity: {}", store::node_key_error_display(key.error())));
    return proto::public_key_hex(proto::signing_key_public(*key));
}

BrokerLink broker_link_for_home(const std::filesystem::path& home) {
    return [home]() -> std::expected<wire::BrokerClient, std::string> {
        // Under a standing operator stop the auto-start declines (and says so once).
        if (!daemon::daemon_autostart_if_needed(daemon::daemon_control_for_home(home)))
            return std::unexpected(std::string("daemon did not come up"));
        auto client = wire::broker_connect_with_reader(
            daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Broker), unix_now_ms(),
            carrier_read_deadline, /*quiet=*/!wire::pump_trace_enabled());
        if (!client) return std::unexpected(fmt::format("broker connect: {}", client.error().text()));
        return std::move(*client);
    };
}

// ---- Mappers ------------------------------------------------------------------------

KnockSendOutcome knock_send_outcome_of(const net::xnode::KnockRequestOutcome& answer, std::string_view node) {
    using In = net::xnode::KnockRequestOutcome::Kind;
    using K = KnockSendOutcome::Kind;
    KnockSendOutcome out{K::NoVerdict, std::string(node), {}};
    switch (answer.kind) {
        case In::Queued:
            out.kind = K::Queued;
            break;
        case In::RateLimited:
            out.kind = K::RateLimited;
            break;
        case In::Degraded:
            out.kind = K::Degraded;
            break;
        case In::Other:
        case In::NoReply:
            out.kind = K::NoVerdict;
            break;
        case In::TimedOut:
            out.kind = K::TimedOut;
            break;
    }
    return out;
}

ForkRemoteOutcome fork_outcome_of(const net::wire::ForkReading& answer, std::string_view node) {
    using In = net::wire::ForkReading::Kind;
    using K = ForkRemoteOutcome::Kind;
    ForkRemoteOutcome out;
    out.node = std::string(node);
    switch (answer.kind) {
        case In::Forked:
            out.kind = K::Forked;
            break;
        case In::Refused:
            out.kind = K::Refused;
            out.word = answer.word;
            out.detail = answer.detail;
            break;
        case In::NoAnswer:
            out.kind = K::NoReply;
            break;
        case In::Silent:
            out.kind = K::TimedOut;
            break;
        case In::Failed:
            out = ForkRemoteOutcome{};
            out.kind = K::Failed;
            out.text = answer.error;
            break;
    }
    return out;
}

AnswerRemoteOutcome answer_outcome_of(const net::wire::AnswerReading& answer, std::string_view node) {
    using In = net::wire::AnswerReading::Kind;
    using K = AnswerRemoteOutcome::Kind;
    switch (answer.kind) {
        case In::Applied:
            return {K::Applied, std::string(node), {}};
        case In::Ignored:
            return {K::Ignored, std::string(node), {}};
        case In::NoAnswer:
            return {K::NoVerdict, std::string(node), {}};
        case In::Silent:
            return {K::TimedOut, std::string(node), {}};
        case In::Failed:
            break;
    }
    return {K::Failed, {}, answer.error};
}

RedeemRemoteOutcome redeem_outcome_of(const net::wire::RedeemReading& answer, std::string_view node) {
    using In = net::wire::RedeemReading::Kind;
    using K = RedeemRemoteOutcome::Kind;
    RedeemRemoteOutcome out;
    out.node = std::string(node);
    switch (answer.kind) {
        case In::Redeemed:
            // A reading says Redeemed only with a target; keep the rule here too.
            if (!answer.reply || !answer.reply->target) {
                out.kind = K::NoVerdict;
                break;
            }
            out.kind = K::Redeemed;
            out.target = *answer.reply->target;
            out.granted = answer.reply->granted;
            out.admit_node = answer.reply->admit_node;
            out.reverse_requested = answer.reply->reverse_requested;
            break;
        case In::Refused:
            out.kind = K::Refused;
            break;
        case In::NoAnswer:
            out.kind = K::NoVerdict;
            break;
        case In::Silent:
            out.kind = K::TimedOut;
            break;
        case In::Failed:
            out = RedeemRemoteOutcome{};
            out.kind = K::Failed;
            out.text = answer.error;
            break;
    }
    return out;
}

// ---- Shared steps ---------------------------------------------------------------------

namespace {

// Where a member's target lives, after the address, snapshot and resolution steps.
struct MemberTarget {
    enum class Kind { Remote, Local, Ambiguous, NotFound, Excluded, Failed } kind = Kind::Failed;
    std::string endpoint;  // the endpoint id part of the address
    std::string node;      // Remote, Local
    std::optional<net::registry::Instance> instance;  // when the registry named it
    std::string text;                                  // Ambiguous, Failed
    RosterSnapshot snapshot;
};

MemberTarget member_target_resolve(const std::filesystem::path& home, std::string_view own, std::string_view text,
                                   bool contacts_fallback) {
    using K = MemberTarget::Kind;
    MemberTarget out;
    auto addr = proto::parse_qualified_addr(text);
    if (!addr) {
        out.text = fmt::format("bad address: {}", addr.error().text());
        return out;
    }
    out.endpoint = addr->endpoint;
    out.snapshot = net::registry::roster_snapshot_read(store::registry_dir_in(home));
    const auto view = store::visibility_view_load_in(home);
    const auto resolved = registry_resolve_target_in(home, out.snapshot, *addr, own, view);
    if (const auto* found = std::get_if<net::registry::InstanceFound>(&resolved)) {
        out.node = found->instance.node;
        out.instance = found->instance;
    } else if (const auto* ambiguous = std::get_if<net::registry::InstanceAmbiguous>(&resolved)) {
        out.kind = K::Ambiguous;
        out.text = ambiguous_target_message(addr->endpoint, *ambiguous, out.snapshot);
        return out;
    } else {
        if (!contacts_fallback) {
            out.kind = K::NotFound;
            return out;
        }
        const auto hints = hints_without(known_peer_hints(home, unix_now_ms()), departed_nodes_in(home));
        // An address that names a node reaches that node or none.
        const auto route = addr->node ? contact_route_lookup(addr->endpoint, *addr->node, hints, view, out.snapshot,
                                                             known_nodes_of(home, out.snapshot))
                                      : contact_route_lookup(addr->endpoint, hints, view);
        if (route.kind == ContactRoute::Kind::Excluded) {
            out.kind = K::Excluded;
            return out;
        }
        if (route.kind == ContactRoute::Kind::Ambiguous) {
            out.kind = K::Ambiguous;
            out.text = ambiguous_target_message(
                addr->endpoint, net::registry::InstanceAmbiguous{*addr->node, route.matches}, out.snapshot);
            return out;
        }
        if (route.kind == ContactRoute::Kind::NotFound) {
            out.kind = K::NotFound;
            return out;
        }
        out.node = route.node;
    }
    out.kind = out.node == own ? K::Local : K::Remote;
    return out;
}

// The route and dial steps; the error is the member's failure text.
std::expected<net::xnode::Peer, std::string> member_dial(const std::filesystem::path& home,
                                                         wire::BrokerClient& client, std::string_view node) {
    auto address = route_node_address(home, node);
    if (!address) return std::unexpected(fmt::format("no dialable address for {}", node));
    auto dialed = wire::broker_net_dial(client, *address);
    if (!dialed) return std::unexpected(dialed.error().text());
    auto peer = net::xnode::Peer::of(*dialed);
    if (peer.node_id.empty()) peer.node_id = std::string(node);
    return peer;
}

}  // namespace

// ---- Knock ----------------------------------------------------------------------------

KnockSendOutcome knock_send_remote(const std::filesystem::path& home, const KnockSendFields& fields,
                                   const BrokerLink& link) {
    using K = KnockSendOutcome::Kind;
    auto own = own_node_identity(home);
    if (!own) return {K::Failed, {}, own.error()};
    auto target = member_target_resolve(home, *own, fields.target, /*contacts_fallback=*/true);
    switch (target.kind) {
        case MemberTarget::Kind::Failed:
            return {K::Failed, {}, target.text};
        case MemberTarget::Kind::Ambiguous:
            return {K::Ambiguous, {}, target.text};
        case MemberTarget::Kind::NotFound:
            return {K::NotFound, {}, {}};
        case MemberTarget::Kind::Excluded:
            return {K::Excluded, {}, {}};
        case MemberTarget::Kind::Local:
            return {K::Local, {}, {}};
        case MemberTarget::Kind::Remote:
            break;
    }
    auto client = link();
    if (!client) return {K::Failed, {}, client.error()};
    auto peer = member_dial(home, *client, target.node);
    if (!peer) return {K::Failed, {}, peer.error()};
    const auto record = net::wire::knock_record_new(fields.id, fields.knocker, target.endpoint, fields.surfaces,
                                                    fields.mutual, fields.as_user);
    auto answer = net::xnode::knock_request(*client, *peer, record);
    if (!answer) return {K::Failed, {}, answer.error().text()};
    return knock_send_outcome_of(*answer, target.node);
}

KnockSendOutcome knock_send_remote(const std::filesystem::path& home, const KnockSendFields& fields) {
    return knock_send_remote(home, fields, broker_link_for_home(home));
}

// ---- Fork -----------------------------------------------------------------------------

ForkRemoteOutcome fork_remote(const std::filesystem::path& home, const ForkFields& fields, const BrokerLink& link) {
    using K = ForkRemoteOutcome::Kind;
    auto failed = [](std::string text) {
        ForkRemoteOutcome out;
        out.kind = K::Failed;
        out.text = std::move(text);
        return out;
    };
    auto of = [](K kind, std::string node = {}) {
        ForkRemoteOutcome out;
        out.kind = kind;
        out.node = std::move(node);
        return out;
    };
    auto own = own_node_identity(home);
    if (!own) return failed(own.error());
    auto source = member_target_resolve(home, *own, fields.source, /*contacts_fallback=*/false);
    switch (source.kind) {
        case MemberTarget::Kind::Failed:
            return failed(source.text);
        case MemberTarget::Kind::Ambiguous: {
            auto out = of(K::Ambiguous);
            out.text = source.text;
            return out;
        }
        case MemberTarget::Kind::NotFound:
        case MemberTarget::Kind::Excluded:
            return of(K::NoSource);
        case MemberTarget::Kind::Local:
            return of(K::Local);
        case MemberTarget::Kind::Remote:
            break;
    }
    // Deleting the source on another node is not something a fork may ask.
    if (fields.delete_source) return of(K::DeleteSourceRemote, source.node);
    auto client = link();
    if (!client) return failed(client.error());
    auto peer = member_dial(home, *client, source.node);
    if (!peer) return failed(peer.error());
    const auto record = net::wire::fork_record_new(net::wire::fork_record_id(std::chrono::system_clock::now()),
                                                   source.endpoint, fields.new_id, fields.subnet);
    auto answer = net::xnode::fork_request(*client, *peer, record);
    if (!answer) return failed(answer.error().text());
    return fork_outcome_of(*answer, source.node);
}

ForkRemoteOutcome fork_remote(const std::filesystem::path& home, const ForkFields& fields) {
    return fork_remote(home, fields, broker_link_for_home(home));
}

// ---- Answer and redeem -----------------------------------------------------------------

AnswerRemoteOutcome knock_answer_remote(const std::filesystem::path& home, std::string_view knocker_node,
                                        std::string_view id, std::string_view answerer, bool approved,
                                        const BrokerLink& link) {
    using K = AnswerRemoteOutcome::Kind;
    auto client = link();
    if (!client) return {K::Failed, {}, client.error()};
    auto peer = member_dial(home, *client, knocker_node);
    if (!peer) return {K::Failed, {}, peer.error()};
    const auto record = net::wire::answer_record_new(std::string(id), std::string(answerer), approved);
    auto answer = net::xnode::answer_receipt_request(*client, *peer, record);
    if (!answer) return {K::Failed, {}, answer.error().text()};
    return answer_outcome_of(*answer, knocker_node);
}

AnswerRemoteOutcome knock_answer_remote(const std::filesystem::path& home, std::string_view knocker_node,
                                        std::string_view id, std::string_view answerer, bool approved) {
    return knock_answer_remote(home, knocker_node, id, answerer, approved, broker_link_for_home(home));
}

RedeemRemoteOutcome code_redeem_remote(const std::filesystem::path& home, std::string_view node,
                                       std::string_view code, std::string_view redeemer, bool as_user,
                                       const BrokerLink& link) {
    auto failed = [](std::string text) {
        RedeemRemoteOutcome out;
        out.kind = RedeemRemoteOutcome::Kind::Failed;
        out.text = std::move(text);
        return out;
    };
    auto client = link();
    if (!client) return failed(client.error());
    auto peer = member_dial(home, *client, node);
    if (!peer) return failed(peer.error());
    const auto record = net::wire::redeem_record_new(net::wire::redeem_record_id(std::chrono::system_clock::now()),
                                                     std::string(code), std::string(redeemer), as_user);
    auto answer = net::xnode::redeem_request(*client, *peer, record);
    if (!answer) return failed(answer.error().text());
    return redeem_outcome_of(*answer, node);
}

RedeemRemoteOutcome code_redeem_remote(const std::filesystem::path& home, std::string_view node,
                                       std::string_view code, std::string_view redeemer, bool as_user) {
    return code_redeem_remote(home, node, code, redeemer, as_user, broker_link_for_home(home));
}

// ---- Serve probe -------------------------------------------------------------------------

bool serve_probe_remote(const std::filesystem::path& home, std::string_view node, std::string_view subnet,
                        const BrokerLink& link) {
    // The node is asked by its id alone: the network layer finds it.
    auto id = net::quic::node_to_endpoint_id(node);
    if (!id) return false;
    auto client = link();
    if (!client) return false;
    auto dialed = wire::broker_net_dial(*client, proto::endpoint_addr_to_json(*id));
    if (!dialed) return false;
    auto serving = net::xnode::serve_probe_ask(*client, dialed->conn_id, subnet);
    (void)home;
    return serving && *serving;
}

bool serve_probe_remote(const std::filesystem::path& home, std::string_view node, std::string_view subnet) {
    return serve_probe_remote(home, node, subnet, broker_link_for_home(home));
}

// ---- rc -----------------------------------------------------------------------------------

RcDialOutcome rc_dial_remote(const std::filesystem::path& home, wire::BrokerClient& client, std::string_view target) {
    using K = RcDialOutcome::Kind;
    RcDialOutcome out;
    auto failed = [&out](std::string label, std::string text) {
        out.kind = K::Failed;
        out.label = std::move(label);
        out.text = std::move(text);
        return out;
    };
    auto own = own_node_identity(home);
    if (!own) return failed("?", own.error());
    auto resolved = member_target_resolve(home, *own, target, /*contacts_fallback=*/false);
    switch (resolved.kind) {
        case MemberTarget::Kind::Failed:
            return failed("?", resolved.text);
        case MemberTarget::Kind::Ambiguous:
            out.kind = K::Ambiguous;
            out.text = resolved.text;
            return out;
        case MemberTarget::Kind::NotFound:
        case MemberTarget::Kind::Excluded:
            out.kind = K::NotFound;
            return out;
        case MemberTarget::Kind::Local:
            out.kind = K::Local;
            return out;
        case MemberTarget::Kind::Remote:
            break;
    }
    const auto label = node_display_label(resolved.node, resolved.snapshot);
    auto address = route_node_address(home, resolved.node);
    if (!address) return failed(label, "no dialable address");
    auto dialed = wire::broker_net_dial(client, *address);
    if (!dialed) return failed(label, dialed.error().text());
    out.kind = K::Dialed;
    out.dialed = std::move(*dialed);
    out.label = label;
    return out;
}

std::optional<net::registry::Instance> rc_local_instance(const std::filesystem::path& home, std::string_view own,
                                                         std::string_view target) {
    auto resolved = member_target_resolve(home, own, target, /*contacts_fallback=*/false);
    if (resolved.kind != MemberTarget::Kind::Local) return std::nullopt;
    return resolved.instance;
}

std::optional<net::registry::Instance> rc_remote_instance(const std::filesystem::path& home,
                                                          std::string_view target) {
    auto own = own_node_identity(home);
    if (!own) return std::nullopt;
    auto resolved = member_target_resolve(home, *own, target, /*contacts_fallback=*/false);
    if (resolved.kind != MemberTarget::Kind::Remote) return std::nullopt;
    return resolved.instance;
}

}  // namespace vyn::cli::wansend
