#include "vyn/cli/rc/negotiate.hpp"

#include <fmt/format.h>

#include <cstring>

#include "vyn/cli/brokerlink/broker_session.hpp"
#include "vyn/cli/rc/local_link.hpp"
#include "vyn/cli/rc/rc_target.hpp"
#include "vyn/cli/wansend/members.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/net/xnode/attach_serve.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/obs_tap.hpp"
#include "vyn/sys/stdio.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli::rc {

namespace {

namespace at = net::attach;

std::atomic<std::uint64_t> ng_establish_counter{0};

NegotiateFailure ng_notice(std::string text) {
    return {NegotiateFailure::Kind::Notice, std::move(text)};
}
NegotiateFailure ng_failure(std::string text) {
    return {NegotiateFailure::Kind::Failure, std::move(text)};
}

std::string ng_no_live_session(std::string_view target) {
    return fmt::format("No live session for '{}' \u2014 not running on this node or any visible subnet.", target);
}

// Where the attach goes: the connection, the session (0 for a remote one) and
// the remote's label.
struct NgRoute {
    std::uint64_t conn = 0;
    std::uint64_t session = 0;
    std::optional<std::string> remote;
};

}  // namespace

std::uint64_t rc_op_counter_seed() {
    const auto secret = proto::signing_key_to_bytes(proto::signing_key_generate());
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<std::uint64_t>(secret[static_cast<std::size_t>(i)]);
    return value >> 1;
}

std::string rc_establish_line(std::uint64_t est_seq, std::string_view target, AttachIntent intent,
                              std::uint64_t conn, std::uint64_t session, std::uint64_t stream,
                              const std::optional<std::string>& remote) {
    return fmt::format("RC_ESTABLISH est_seq={} endpoint={} intent={} conn={} session={} stream={} remote={}", est_seq,
                       rc_log_text(target), proto::enum_word(intent), conn, session, stream,
                       remote ? rc_log_text(*remote) : std::string("-"));
}

NegotiateResult rc_negotiate_intent(std::string_view target, AttachIntent intent,
                                    std::optional<wire::BrokerClient> given, const std::optional<std::string>& code) {
    const std::uint64_t est_seq = ng_establish_counter.fetch_add(1);
    if (!daemon::daemon_probe_alive()) return std::unexpected(NegotiateFailure{NegotiateFailure::Kind::DaemonDown, {}});
    std::optional<wire::BrokerClient> held = std::move(given);
    if (!held) {
        auto connected = connect_broker_client_polled();
        if (!connected) return std::unexpected(ng_failure(connected.error()));
        held.emplace(std::move(*connected));
    }
    wire::BrokerClient& client = *held;
    auto op_counter = std::make_shared<std::atomic<std::uint64_t>>(rc_op_counter_seed());
    const std::string endpoint = rc_endpoint_part(target);
    const bool bare = endpoint == target;

    std::optional<std::uint64_t> local;
    if (bare) {
        auto listed = broker_session_id_of(client, endpoint);
        if (!listed) return std::unexpected(ng_failure("list sessions: " + listed.error()));
        local = *listed;
    }

    std::optional<std::string> admit;
    if (!local && bare && policy::engineroom::is_engine_room_id(endpoint) && code) {
        auto brought = wire::broker_bring_up(client, endpoint, code);
        if (!brought) return std::unexpected(ng_failure(brought.error().text()));
        if (brought->outcome != wire::bring_up_admitted && brought->outcome != wire::bring_up_already_live)
            return std::unexpected(ng_notice(brought->detail));
        (void)sys::write_std(sys::StdStream::Out, brought->detail + "\n");
        local = brought->session_id;
        admit = brought->admit;
    }
    const std::optional<std::string> credential = admit ? admit : code;

    const auto identity = rc_attach_client_identity();
    // A session hosted here is attached on this connection, served in rc itself.
    const auto attach_here = [&](std::uint64_t session) -> NegotiateResult {
        at::Request request{session, 0, intent, std::nullopt, wire::now_unix_ms(), credential,
                            /*seal_ceremony=*/true, identity};
        auto link = local_rc_link(std::move(client), endpoint, session, request);
        if (!link) return std::unexpected(ng_failure("attach request: " + link.error()));
        store::obs_text_tap("rc-establish.log", rc_establish_line(est_seq, target, intent, 0, session, 0, std::nullopt));
        RcAttachment attachment;
        attachment.link = std::move(*link);
        attachment.op_counter = std::move(op_counter);
        return attachment;
    };
    if (local) return attach_here(*local);

    auto home = store::home_dir();
    NgRoute route;
    {
        if (!home) return std::unexpected(ng_notice(fmt::format("'{}' is on ?, but it is not reachable (home: {})",
                                                                target, home.error().text())));
        auto dialed = wansend::rc_dial_remote(*home, client, target);
        using K = wansend::RcDialOutcome::Kind;
        switch (dialed.kind) {
            case K::Dialed:
                route = NgRoute{dialed.dialed.conn_id, 0, dialed.label};
                break;
            case K::Ambiguous:
                return std::unexpected(ng_notice(dialed.text));
            case K::NotFound:
                return std::unexpected(ng_notice(ng_no_live_session(target)));
            case K::Local: {
                auto listed = broker_session_id_of(client, endpoint);
                if (!listed) return std::unexpected(ng_failure("list sessions: " + listed.error()));
                if (!*listed) return std::unexpected(ng_notice(ng_no_live_session(target)));
                return attach_here(**listed);
            }
            case K::Failed:
                return std::unexpected(ng_notice(
                    fmt::format("'{}' is on {}, but it is not reachable ({}).", target, dialed.label, dialed.text)));
        }
    }

    const std::optional<std::string> named = endpoint;
    const auto attempt = [&](bool first) -> std::expected<std::uint64_t, std::string> {
        if (!first) {
            auto again = wansend::rc_dial_remote(*home, client, target);
            if (again.kind != wansend::RcDialOutcome::Kind::Dialed)
                return std::unexpected(fmt::format("'{}' is no longer reachable", target));
            route.conn = again.dialed.conn_id;
        }
        const std::uint64_t op_id = rc_next_op_id(*op_counter);
        auto opened = net::xnode::attach_open(client, route.conn, wire::StreamLifetime::ConnectionBound,
                                              route.session, 0, intent, named, credential, /*seal_ceremony=*/true,
                                              identity, wire::OpStamp{op_id, wire::Minter::Rc});
        if (!opened) return std::unexpected(opened.error().text());
        return *opened;
    };
    auto stream = attempt(true);
    if (!stream && stream.error().find("no longer held") != std::string::npos) stream = attempt(false);
    if (!stream) return std::unexpected(ng_failure("attach request: " + stream.error()));

    if (auto subscribed = wire::broker_net_stream_subscribe(client, *stream, 0); !subscribed)
        return std::unexpected(ng_failure("stream subscribe: " + subscribed.error().text()));

    store::obs_text_tap("rc-establish.log",
                        rc_establish_line(est_seq, target, intent, route.conn, route.session, *stream, route.remote));

    RcAttachment attachment;
    attachment.link = broker_rc_link(std::move(client), *stream);
    attachment.remote = std::move(route.remote);
    attachment.op_counter = std::move(op_counter);
    return attachment;
}

}  // namespace vyn::cli::rc
