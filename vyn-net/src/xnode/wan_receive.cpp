#include "vyn/net/xnode/wan_receive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>

#include "vyn/msg/inbound.hpp"
#include "vyn/msg/local_send.hpp"
#include "vyn/net/registry/registry_resolve.hpp"
#include "vyn/policy/contacts/contacts.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/helperline/helper_fetch.hpp"
#include "vyn/store/helperline/helper_lines.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/monic/monic_store.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/spool_keep.hpp"
#include "vyn/store/spool_maintenance.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::net::xnode {

namespace {

namespace nw = vyn::net::wire;
using policy::access::InboundAdmission;

// A served path stays served for a day.
constexpr std::uint64_t helper_serve_ttl_ms = 86'400'000;
// At most this many quoted paths are asked for per message.
constexpr std::size_t helper_serve_max_paths = 5;

// A claimed endpoint id that breaks the endpoint-id rule is no claim at all.
std::optional<std::string> valid_claim(const std::optional<std::string>& claim) {
    if (!claim || claim->empty() || !proto::validate_endpoint_id(*claim)) return std::nullopt;
    return claim;
}

// Renders the plan's warning into the body; the text delivered and whether it carries the warning.
struct Embedded {
    std::string body;
    bool embedded = false;
};

Embedded embed_warning(std::string_view target, std::string_view label, std::string_view body,
                       const TrustWarningPlan& plan) {
    auto rendered = msg::msg_header_render_wan(target, label, body, plan.text);
    if (!rendered.rendered) return {std::string(body), false};
    return {std::move(rendered.text), true};
}

void trust_warning_mark_shown(const TrustWarningPlan& plan, const WanReceiveEnv& env) {
    if (plan.session) policy::trustwarn::trust_warning_mark(env.home, *plan.session, plan.subject);
}

// The warning as a message of its own from "vyn-access", by the first leg that takes it.
void trust_warning_send_separately(std::string_view target, std::string_view peer_node,
                                   const TrustWarningPlan& plan, const std::filesystem::path& dir,
                                   const WanReceiveEnv& env) {
    constexpr std::string_view sender = "vyn-access";
    bool shown = msg::msg_deliver_live(target, sender, plan.text, env.endpoint_root);
    if (!shown)
        shown = msg::deliver_via_broker(env.broker_socket, env.endpoint_root, target, sender, plan.text,
                                        false, vyn::wire::now_unix_ms(), env.on_injected)
                    .kind == msg::BrokerAnswer::Kind::Injected;
    if (!shown) shown = store::spool_enqueue(dir, sender, plan.text).has_value();
    if (!shown) {
        (void)proto::emit_line(fmt::format(
            "TRUST_WARNING_UNDELIVERED to {} about {}: the message was delivered WITHOUT its warning", target,
            peer_node));
        return;
    }
    trust_warning_mark_shown(plan, env);
}

// A test valve: keeps the receiver from answering for a while after it spooled.
void hold_after_spooling() {
    if (auto ms = proto::tunable_number("VYN_WAN_RECEIVE_HOLD_MS"); ms && *ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
}

// A test seam: at the named step the daemon this receiver runs under and the
// receiver's own process are killed outright, as a power cut would.
void kill_at(std::string_view step) {
    auto at = proto::tunable_text("VYN_TEST_WAN_RECEIVE_KILL_AT");
    if (!at || *at != step) return;
    const auto self = static_cast<sys::Pid>(sys::current_pid());
    // Only a parent running this same program is the daemon.
    if (auto parent = sys::own_parent_pid()) {
        auto ours = sys::process_image_path(self);
        auto theirs = sys::process_image_path(*parent);
        if (ours && theirs && *ours == *theirs) sys::terminate_process(*parent);
    }
    sys::terminate_process(self);
}

}  // namespace

std::string_view wan_landing_name(WanLanding landing) {
    switch (landing) {
        case WanLanding::DeliveredLive:
            return "DeliveredLive";
        case WanLanding::DeliveredBroker:
            return "DeliveredBroker";
        case WanLanding::Spooled:
            return "Spooled";
        case WanLanding::Duplicate:
            return "Duplicate";
        case WanLanding::Refused:
            return "Refused";
        case WanLanding::NoPerch:
            return "NoPerch";
        case WanLanding::Parked:
            return "Parked";
    }
    return "NoPerch";
}

std::string_view wan_outcome_word(WanLanding landing) {
    switch (landing) {
        case WanLanding::DeliveredLive:
        case WanLanding::DeliveredBroker:
            return nw::wan_outcome_word(nw::WanOutcome::Delivered);
        case WanLanding::Spooled:
        case WanLanding::Parked:
            return nw::wan_outcome_word(nw::WanOutcome::Spooled);
        case WanLanding::Duplicate:
            return nw::wan_outcome_word(nw::WanOutcome::Duplicate);
        case WanLanding::Refused:
            return nw::wan_outcome_word(nw::WanOutcome::Refused);
        case WanLanding::NoPerch:
            return nw::wan_outcome_word(nw::WanOutcome::NoPerch);
    }
    return nw::wan_outcome_word(nw::WanOutcome::NoPerch);
}

bool wan_landing_is_landed(WanLanding landing) {
    return landing == WanLanding::DeliveredLive || landing == WanLanding::DeliveredBroker ||
           landing == WanLanding::Spooled || landing == WanLanding::Parked;
}

ServeForOutcome serve_for_unanswered(const HelperServeJob&, std::string_view, std::uint64_t) {
    return {ServeForOutcome::Kind::Unanswered, "no serve-for was given to this receiver"};
}

bool sender_registered_on_peer(std::string_view endpoint, std::string_view peer_node,
                               const WanReceiveEnv& env) {
    if (endpoint.empty() || !env.registry_nodes_of) return false;
    const auto nodes = env.registry_nodes_of(endpoint);
    return std::ranges::find(nodes, peer_node) != nodes.end();
}

std::string user_msg_downgrade(std::string_view body, bool registered) {
    if (registered) return std::string(body);
    auto event = proto::parse_event(body);
    if (!event || event->kind != "user-msg") return std::string(body);
    return proto::render_msg_event(proto::event_from_attr(*event).value_or(""), event->body);
}

std::string wan_sender_label(const nw::WanMessage& message, std::string_view peer_node) {
    if (!message.from.empty()) return message.from;
    return registry::node_display_name(peer_node, std::nullopt);
}

std::optional<TrustWarningPlan> trust_warning_plan(std::string_view target,
                                                   const std::optional<std::string>& sender,
                                                   std::string_view peer_node, InboundAdmission admission,
                                                   const std::filesystem::path& dir,
                                                   const WanReceiveEnv& env) {
    const bool known = sender && store::monic_sender_known(store::tracked_dir_in(env.home), target, *sender);
    if (known) return std::nullopt;
    if (admission != InboundAdmission::NamedRule && admission != InboundAdmission::SubnetRule)
        return std::nullopt;
    policy::trustwarn::SenderRef subject = policy::trustwarn::SenderNode{std::string(peer_node)};
    if (sender) subject = policy::trustwarn::SenderEndpoint{*sender};
    std::optional<std::string> session;
    if (auto info = store::info_read(dir); info && !info->session_id.empty()) session = info->session_id;
    if (session && !policy::trustwarn::trust_warning_due(env.home, *session, subject)) return std::nullopt;
    auto override_text = policy::trustwarn::trust_warning_override(env.home, target);
    auto text = policy::trustwarn::trust_warning_block(
        subject, override_text ? std::optional<std::string_view>(*override_text) : std::nullopt);
    return TrustWarningPlan{std::move(subject), std::move(text), std::move(session)};
}

WanLanding wan_deliver_local(const nw::WanMessage& message, std::string_view sender_label,
                             std::string_view body, const std::filesystem::path& dir,
                             const WanReceiveEnv& env) {
    auto spool = store::spool_open(dir);
    if (!spool) return WanLanding::NoPerch;
    return wan_deliver_local(message, sender_label, body, dir, env, *spool);
}

WanLanding wan_deliver_local(const nw::WanMessage& message, std::string_view sender_label,
                             std::string_view body, const std::filesystem::path& dir,
                             const WanReceiveEnv& env, store::Database& spool, const WanLanded& landed,
                             std::string* parked_why) {
    auto delivered = [&](WanLanding landing) {
        // The message is with its reader (or the broker's spool) now: the
        // sender hears so before the record, which only keeps a repeat from
        // landing twice. A delivery is not undone when the record fails: the
        // id may then come again and be delivered twice, never lost.
        if (landed) landed(landing);
        (void)store::wan_seen_mark(spool, message.op_id);
        return landing;
    };
    if (msg::msg_deliver_live(message.target, sender_label, body, env.endpoint_root)) {
        kill_at("delivered");
        return delivered(WanLanding::DeliveredLive);
    }
    const auto broker =
        msg::deliver_via_broker(env.broker_socket, env.endpoint_root, message.target, sender_label, body,
                                /*native=*/false, vyn::wire::now_unix_ms(), env.on_injected);
    if (broker.kind == msg::BrokerAnswer::Kind::Injected) return delivered(WanLanding::DeliveredBroker);
    // Kept by the broker in the spool (typed on, or parked when typed in
    // part): the id is recorded so a retry stores no second copy. A parked
    // one is not delivered, and its sender hears so, as a local one does.
    if (broker.kind == msg::BrokerAnswer::Kind::Held) return delivered(WanLanding::Spooled);
    if (broker.kind == msg::BrokerAnswer::Kind::Parked) {
        if (parked_why) *parked_why = broker.parked;
        return delivered(WanLanding::Parked);
    }
    // The id and the message are committed together: a receipt of the same id
    // that raced this one, or that came first, spooled it already.
    auto spooled = store::spool_enqueue_wan_once(spool, dir, sender_label, body, message.op_id, kill_at);
    if (!spooled) return WanLanding::NoPerch;
    if (!*spooled) return WanLanding::Duplicate;
    hold_after_spooling();
    if (landed) landed(WanLanding::Spooled);
    return WanLanding::Spooled;
}

WanLanding wan_receive(const nw::WanMessage& message, std::string_view peer_node, const WanReceiveEnv& env,
                       const WanLanded& landed, std::string* parked_why) {
    // The target becomes a path below: an id that breaks the rule is never joined.
    auto target = nw::wan_receiver_target(message);
    if (!target) return WanLanding::NoPerch;
    const auto now = vyn::wire::now_unix_ms();
    const bool is_reply = policy::access::recent_outbound_is_reply(*target, peer_node, now);

    // A peer may name any endpoint as its sender; only one the registry lists
    // on that peer stands for the sender, so no node borrows another's endpoint.
    const auto claimed = valid_claim(message.sender_proven);
    std::optional<std::string> proven;
    if (claimed && sender_registered_on_peer(*claimed, peer_node, env)) proven = claimed;

    const auto admission = policy::access::access_admit_inbound(*target, peer_node, "MSG", is_reply, proven,
                                                                message.sender_origin);
    if (admission == InboundAdmission::Refused) return WanLanding::Refused;

    if (claimed)
        policy::contacts::contact_record(env.home, policy::contacts::ContactDirection::Inbound, *claimed,
                                         peer_node, now);

    if (!msg::perch_has_record_in(env.endpoint_root, *target)) return WanLanding::NoPerch;
    auto dir = store::endpoint_dir_in(env.endpoint_root, *target);
    if (!dir) return WanLanding::NoPerch;
    kill_at("received");
    // A plain look: the spool's own transaction settles a race between two
    // receipts of one id; nothing is recorded before the message is kept.
    // Opened once for the look, the record and the spooling alike, and kept
    // for this thread's next message (a dispatch worker serves one after
    // another): the next message to the endpoint finds it open.
    static thread_local store::SpoolKeep kept;
    auto opened = kept.open(*dir);
    if (!opened) return WanLanding::NoPerch;
    store::Database& spool = **opened;
    auto seen = store::wan_seen_contains(spool, message.op_id);
    if (!seen) {
        kept.drop();
        return WanLanding::NoPerch;
    }
    if (*seen) return WanLanding::Duplicate;
    kill_at("checked");

    std::string body =
        user_msg_downgrade(message.body, sender_registered_on_peer(message.from, peer_node, env));
    if (auto event = proto::parse_event(body); event && event->kind == "reply")
        if (auto stripped = proto::strip_event_advisory_attrs(body)) body = std::move(*stripped);
    const auto label = wan_sender_label(message, peer_node);

    auto plan = trust_warning_plan(*target, proven, peer_node, admission, *dir, env);
    bool embedded = false;
    if (plan) {
        auto with_warning = embed_warning(*target, label, body, *plan);
        embedded = with_warning.embedded;
        if (embedded)
            body = std::move(with_warning.body);
        else
            trust_warning_send_separately(*target, peer_node, *plan, *dir, env);
    }

    const auto landing = wan_deliver_local(message, label, body, *dir, env, spool, landed, parked_why);
    // A connection that failed the spooling is not handed to the next message.
    if (landing == WanLanding::NoPerch) kept.drop();
    if (plan && embedded && wan_landing_is_landed(landing)) trust_warning_mark_shown(*plan, env);
    helper_serve_for_message(message, peer_node, body, *dir, env);
    return landing;
}

// Every message that carries no helper request is declined: a line per
// message, so it is for the debug level.
void helper_serve_declined(const nw::WanMessage& message, std::string_view reason) {
    if (!proto::log_debug_enabled()) return;
    (void)proto::emit_line(
        fmt::format("HELPER_SERVE_FOR: target={} outcome=declined reason={}", message.target, reason));
}

void helper_serve_for_message(const nw::WanMessage& message, std::string_view peer_node,
                              std::string_view delivered_body, const std::filesystem::path& dir,
                              const WanReceiveEnv& env) {
    auto event = proto::parse_event(delivered_body);
    if (!event) return helper_serve_declined(message, "the delivered body is not an envelope");
    if (event->kind != "user-msg")
        return helper_serve_declined(message,
                                     fmt::format("envelope type is {}, not a user-msg",
                                                 proto::string_debug_form(event->kind.value_or("<none>"))));
    auto paths = store::helper_lines_extract(event->body, helper_serve_max_paths);
    if (paths.empty()) return helper_serve_declined(message, "the user's words quoted no absolute path");
    HelperServeJob job{std::move(paths),
                       env.seed_socket,
                       env.home,
                       registry::node_display_name(peer_node, std::nullopt),
                       std::string(peer_node),
                       message.target,
                       dir,
                       proto::event_attr(*event, "msg-id")};
    try {
        std::thread([job = std::move(job), serve_for = env.serve_for] {
            helper_serve_worker(job, serve_for);
        }).detach();
    } catch (const std::system_error& e) {
        helper_serve_declined(message, fmt::format("no worker thread: {}", e.what()));
    }
}

void helper_serve_worker(const HelperServeJob& job, const ServeForRequest& serve_for) {
    for (const auto& path : job.paths) {
        auto outcome = serve_for ? serve_for(job, path, helper_serve_ttl_ms)
                                 : serve_for_unanswered(job, path, helper_serve_ttl_ms);
        switch (outcome.kind) {
            case ServeForOutcome::Kind::Served: {
                store::HelperLine line{job.msg_id.value_or(""), path, outcome.text, vyn::wire::now_unix_ms()};
                if (auto appended = store::helper_fetch_append(job.recipient_dir, line); !appended)
                    (void)proto::emit_line(
                        fmt::format("HELPER_RECORD_WARN:{}: {}", path, appended.error().text()));
                break;
            }
            case ServeForOutcome::Kind::Refused:
            case ServeForOutcome::Kind::Failed: {
                auto reason = outcome.text;
                while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back())))
                    reason.pop_back();
                (void)proto::emit_line(fmt::format(
                    "HELPER_SERVE_FOR: path={} outcome={} reason={}", path,
                    outcome.kind == ServeForOutcome::Kind::Refused ? "refused" : "failed", reason));
                break;
            }
            case ServeForOutcome::Kind::Unanswered:
                (void)proto::emit_line(fmt::format("HELPER_SERVE_FOR: path={} outcome=unanswered reason={}",
                                                   path, outcome.text));
                break;
        }
    }
}

}  // namespace vyn::net::xnode
