// `vyn knock send` (and the bare `vyn knock <target>`): files a pending knock
// in the target's inbox, here or on the target's node, and keeps this
// machine's own copy. The rate limit is checked before anything leaves the
// machine, and the store is changed only once the knock stands: a refused or
// failed knock writes nothing and so does not count against the hour. The
// store is not held locked while another node is asked, so a slow peer never
// stalls the other writers of the knock store.
#include <fmt/format.h>

#include <iostream>

#include "vyn/cli/groups/knock.hpp"
#include "vyn/cli/handlers/knock/send_redeem.hpp"
#include "vyn/cli/handlers/knock/shared.hpp"
#include "vyn/cli/send/caller_kind.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/msg/notif/knock_notice.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/net/registry/registry_resolve.hpp"
#include "vyn/policy/knock/knock_codes.hpp"
#include "vyn/policy/knock/knock_ops.hpp"
#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/home.hpp"

namespace vyn::cli::knockcmd {

namespace {

namespace kn = policy::knock;

// Carries the progress and result lines of a knock to standard output. Print failures are ignored,
// because they say nothing about whether the knock stands.
void send_out(std::string_view line) {
    (void)proto::emit_line(std::cout, line);
}

// Takes refusals and failures, using the emitter's own default stream and not std::cout.
void send_err(std::string_view line) {
    (void)proto::emit_line(line);
}

constexpr std::string_view humans_label = "the humans on this machine (not its agents)";

// An agent may knock on behalf of its own endpoint only: stamping another
// local endpoint as the knocker is for the people at this machine.
std::optional<std::string> knock_for_refusal(const std::optional<std::string>& for_endpoint) {
    // Without --for the knocker is whoever is calling, so there is nothing to forbid.
    if (!for_endpoint) return std::nullopt;
    const auto session = msg::resolve_session_endpoint();
    // No emitter kind means a person is calling, who may name another endpoint. For an agent only
    // an exact match passes: session "a" with --for a is accepted, --for b is refused. An agent
    // whose session cannot be resolved is refused too, as there is nothing to compare.
    if (!caller_emitter_kind(session)) return std::nullopt;
    if (session && *session == *for_endpoint) return std::nullopt;
    return fmt::format(
        "KNOCK_FOR_NOT_YOURS: an agent session may knock only as its own endpoint \u2014 `--for {}` is for a person "
        "at this machine; nothing was sent",
        knock_shown(*for_endpoint));
}

}  // namespace

// A missing option means MSG alone. An option that is present goes to the parser even if it is
// empty, so its error is passed on and not replaced by the default.
std::expected<std::vector<std::string>, std::string> knock_send_surfaces(std::optional<std::string_view> option) {
    if (!option) return std::vector<std::string>{"MSG"};
    return knock_surfaces_parse(option);
}

// Tells whether a target names an endpoint of this machine. A bare name needs only a local perch;
// a qualified address must also name this node, so an address for a like-named endpoint elsewhere
// is not mistaken for the local one.
bool knock_target_is_local(std::string_view target, std::string_view own_node) {
    std::string endpoint(target);
    std::optional<std::string> node;
    if (auto addr = proto::parse_qualified_addr(target)) {
        endpoint = addr->endpoint;
        node = addr->node;
    }
    if (!perch_info_lookup(endpoint)) return false;
    if (!node) return true;
    // An empty own_node means this node's identity is unknown, and a qualified address is then
    // treated as not local, since the match cannot be shown.
    return !own_node.empty() && net::registry::node_matches_qualifier(own_node, std::nullopt, *node);
}

// Picks the closing line for a knock. The node is used only for Remote and the target only for the
// other two, so callers may leave the unused one empty. The NotFound text spans several lines and
// therefore needs emit_block, not emit_line.
std::string knock_send_outcome_line(KnockDestination where, std::string_view node, std::string_view target) {
    switch (where) {
        case KnockDestination::Remote:
            return fmt::format(
                "It is waiting in their inbox on {} \u2014 nothing notifies them, so they may need asking.",
                node_short_display(node));
        case KnockDestination::Local:
            return fmt::format("Recorded locally \u2014 {} is an endpoint on this machine, so it is waiting in the "
                               "inbox here. Nothing notifies them, so they may need asking.",
                               target);
        case KnockDestination::NotFound:
            break;
    }
    return fmt::format(
        "KNOCK_NOTFOUND: {} is not an endpoint on this machine, and no node you can see is offering that name \u2014 "
        "nothing was sent and nothing was recorded.\n"
        "  Someone you share a subnet with can still be unreachable by name: they may have closed DISCOVER "
        "explicitly, or be running a build older than this one, where a closed posture withheld it.\n"
        "  If you know them, ask them to mint an invite on their machine (`vyn knock new-code`) and redeem it here "
        "(`vyn knock redeem <code> --send-only`).",
        target);
}

// The remote wording adds that opening this side depends on an answer coming back from the other
// node; for a local target there is no such trip.
std::string send_receive_note(bool remote) {
    if (remote)
        return "  --send-receive: if they approve, your side opens to them too \u2014 their node sends the answer "
               "back and your daemon writes it. If their machine never answers, nothing opens and nothing closes";
    return "  --send-receive: if they approve, your side opens to them too";
}

// Gives the text for the four outcomes in which another node was asked and the knock is not
// confirmed. Other kinds yield nullopt. knock_send_command dereferences the result without a test,
// so its case group must list only kinds handled here.
std::optional<std::string> knock_send_failure_text(const wansend::KnockSendOutcome& outcome) {
    using K = wansend::KnockSendOutcome::Kind;
    const std::string node = node_short_display(outcome.node);
    switch (outcome.kind) {
        case K::RateLimited:
            return fmt::format("KNOCK_RATE_LIMITED: {} is refusing knocks from this machine right now \u2014 nothing "
                               "was recorded there. Try again later",
                               node);
        case K::Degraded:
            return fmt::format(
                "KNOCK_REMOTE_DEGRADED: {}'s knock inbox could not be read or written \u2014 nothing was recorded "
                "there",
                node);
        case K::NoVerdict:
            // Silence is kept apart from a refusal. No verdict leaves open whether the peer
            // understood the knock, while a timeout follows one it had accepted. Neither text
            // claims that the knock was or was not recorded.
            return fmt::format("KNOCK_UNCONFIRMED: {} gave no answer \u2014 it may be running a version that does "
                               "not understand knocks, or it refused. Nothing is confirmed recorded",
                               node);
        case K::TimedOut:
            return fmt::format(
                "KNOCK_PEER_SILENT: {} accepted the knock and then answered nothing within the reply budget \u2014 it "
                "may be wedged or overloaded rather than old or refusing. Nothing is confirmed recorded",
                node);
        default:
            return std::nullopt;
    }
}

// Connects the commands to the real network and notice functions. Because the commands see only
// this struct, other functions can be put in its place.
KnockWanEnv knock_wan_env_of_process() {
    KnockWanEnv env;
    env.knock_send = [](const wansend::KnockSendFields& fields) {
        // The home directory is resolved at each call and not when the environment is built. A
        // missing home thus becomes a Failed outcome of the one action that needed it, and the
        // command reports it like any other failure.
        auto home = store::home_dir();
        if (!home)
            return wansend::KnockSendOutcome{wansend::KnockSendOutcome::Kind::Failed, {}, home.error().text()};
        return wansend::knock_send_remote(*home, fields);
    };
    env.code_route = [](std::string_view code) {
        auto home = store::home_dir();
        // The same pattern as in knock_send: the error travels in the outcome's text, which
        // knock_redeem_command prints for a Failed route.
        if (!home) {
            wansend::SealedCodeRoute failed;
            failed.kind = wansend::SealedCodeRoute::Kind::Failed;
            failed.text = home.error().text();
            return failed;
        }
        return wansend::sealed_code_route(*home, code);
    };
    env.redeem = [](std::string_view node, std::string_view code, std::string_view redeemer, bool as_user) {
        auto home = store::home_dir();
        if (!home) {
            wansend::RedeemRemoteOutcome failed;
            failed.kind = wansend::RedeemRemoteOutcome::Kind::Failed;
            failed.text = home.error().text();
            return failed;
        }
        return wansend::code_redeem_remote(*home, node, code, redeemer, as_user);
    };
    env.notice_post = [](std::string_view owner, std::string_view redeemer, std::string_view text) {
        return msg::knock_notice_post(owner, redeemer, std::nullopt, std::nullopt, text,
                                      net::notif::notif_hooks_default());
    };
    return env;
}

// Sends one knock. The order is identity, surfaces, trial of the hourly limit, asking the network,
// and then one store update that fits the outcome. Returns 0 when the knock stands somewhere and 1
// otherwise.
int knock_send_command(const KnockSendRequest& request, const KnockWanEnv& env) {
    // Must come before the classification, which is given the --for value and would otherwise take
    // up the named endpoint as the caller.
    if (auto refused = knock_for_refusal(request.for_endpoint)) {
        send_err(*refused);
        return 1;
    }
    auto caller = caller_agent_classify(request.for_endpoint);
    if (!caller) {
        send_err(caller.error());
        return 1;
    }
    const std::string own_node = env.local_node_id();
    const bool as_user = !caller->has_value();
    // A person knocks under the node's id, an agent under its endpoint. as_user travels along so
    // that the two can be told apart later.
    const std::string knocker = as_user ? own_node : **caller;
    auto surfaces = knock_send_surfaces(request.surfaces ? std::optional<std::string_view>(*request.surfaces)
                                                         : std::nullopt);
    if (!surfaces) {
        send_err(surfaces.error());
        return 1;
    }

    // The limit is checked on a copy first, so that nothing leaves the
    // machine once the hour's budget is spent; it is taken for real below,
    // in the update that records the knock.
    {
        auto store = knock_store_open();
        // The error of this open is itself the exit status, so it is returned as it is.
        if (!store) return store.error();
        const std::uint64_t now = now_ms();
        (void)kn::knock_expire_pending(*store, now);
        // Old knocks are expired first, then the limit is tried. Both act on the opened copy,
        // which is discarded at the end of this block.
        if (!kn::knock_arrival_admit(*store, own_node, now, knock_send_limit)) {
            send_err(fmt::format("KNOCK_RATE_LIMITED: too many knocks from this machine in the last hour (limit {}). "
                                 "Nothing was sent; try again later",
                                 knock_send_limit));
            return 1;
        }
    }

    const std::uint64_t created = now_ms();
    // One id ties everything together: it goes into the local record, into the fields sent to the
    // other node and into the pre-authorisation key. Generating a second one anywhere would break
    // the match between an answer and this knock.
    const std::string id = "k-" + random_hex(6);
    kn::Knock knock = kn::knock_mark_outbound(kn::knock_new(id, knocker, own_node, request.target,
                                                            kn::TargetTier::Endpoint, *surfaces,
                                                            request.send_receive, as_user, created));

    const auto outcome = env.knock_send(
        wansend::KnockSendFields{request.target, knocker, id, *surfaces, request.send_receive, as_user});
    using K = wansend::KnockSendOutcome::Kind;
    const std::string shown_target = knock_shown(request.target);
    auto identity_lines = [&] {
        send_out(fmt::format("  asking for: {}", surfaces_words(*surfaces)));
        send_out(fmt::format("  as: {}", knocker));
        if (as_user) send_out(fmt::format("      = {}", humans_label));
    };
    // Builds the record that lets this side open if the knock is approved, keyed by the knock's
    // id. The node is filled in for a remote answerer and left empty for a local one.
    auto pre_auth = [&](std::string answerer_node) {
        return kn::MutualPreAuth{kn::PreAuthKey::Knock, id,        kn::PreAuthSide::OpensOwnSide,
                                 knocker,               request.target, *surfaces,
                                 std::move(answerer_node), false};
    };

    switch (outcome.kind) {
        case K::Queued: {
            send_out(fmt::format("knocked on {} at {}", shown_target, node_short_display(outcome.node)));
            identity_lines();
            // The knock stands at its node: keeping this side's copy is best effort.
            (void)kn::knock_store_update([&](kn::KnockStore& store) {
                // The time is read afresh, since asking the other node may have taken a while. The
                // limit is counted here but its verdict is ignored: the knock already stands
                // elsewhere, and refusing now would only lose the local copy.
                const std::uint64_t now = now_ms();
                (void)kn::knock_expire_pending(store, now);
                (void)kn::knock_arrival_admit(store, own_node, now, knock_send_limit);
                (void)kn::knock_store_upsert(store, kn::knock_mark_sent_to_node(knock, outcome.node));
                // Bound to the node that queued the knock, so the record names who is expected to
                // answer.
                if (request.send_receive) kn::pre_auth_upsert(store, pre_auth(outcome.node));
                return true;
            });
            if (request.send_receive) send_out(send_receive_note(true));
            send_out(knock_send_outcome_line(KnockDestination::Remote, outcome.node, shown_target));
            return 0;
        }
        case K::RateLimited:
        case K::Degraded:
        case K::NoVerdict:
        case K::TimedOut:
            send_err(*knock_send_failure_text(outcome));
            return 1;
        case K::Ambiguous:
            send_err(fmt::format("KNOCK_AMBIGUOUS: {}", knock_shown(outcome.text)));
            return 1;
        case K::Excluded:
            send_err(fmt::format("KNOCK_EXCLUDED:{} \u2014 this node holds evidence of {}, but your own visibility "
                                 "settings exclude it here; nothing is missing at the far end, and nothing was "
                                 "recorded",
                                 shown_target, shown_target));
            return 1;
        case K::Failed:
            send_err(fmt::format("KNOCK_FAILED: {}", knock_shown(outcome.text)));
            return 1;
        // Neither kind is final. The network search may find nothing while the name is a perch on
        // this machine, so both go on to the local check.
        case K::Local:
        case K::NotFound:
            break;
    }

    // A Local outcome is taken at its word; NotFound gets a second look by knock_target_is_local.
    // Only when both fail is the target reported as missing, with nothing stored.
    const bool local = outcome.kind == K::Local || knock_target_is_local(request.target, own_node);
    if (!local) {
        (void)proto::emit_block(knock_send_outcome_line(KnockDestination::NotFound, {}, shown_target));
        return 1;
    }
    // The inbox here lists knocks by endpoint id: a qualified address that
    // resolved to this node is filed under its endpoint, or no one could
    // ever list or answer it.
    if (auto addr = proto::parse_qualified_addr(request.target)) {
        knock.target = addr->endpoint;
    }
    // These carry the lambda's decisions out. A false return alone could not tell the user that
    // the limit was the cause.
    bool replaced = false;
    bool limited = false;
    auto saved = kn::knock_store_update([&](kn::KnockStore& store) {
        const std::uint64_t now = now_ms();
        (void)kn::knock_expire_pending(store, now);
        // Another knock may have spent the budget while this one was settled.
        if (!kn::knock_arrival_admit(store, own_node, now, knock_send_limit)) {
            limited = true;
            return false;
        }
        // True when an earlier pending knock was replaced by this one, which changes only the
        // wording of the success line.
        replaced = kn::knock_store_upsert(store, knock);
        if (request.send_receive) {
            // The helper fills in the target as typed. The subject is therefore overwritten with
            // the endpoint under which the knock was filed, or a qualified address would leave the
            // two records naming different targets.
            auto local = pre_auth({});
            local.subject = knock.target;
            kn::pre_auth_upsert(store, std::move(local));
        }
        return true;
    });
    // Tested before saved, because stopping at the limit is a decision and not a storage error.
    if (limited) {
        send_err(fmt::format("KNOCK_RATE_LIMITED: too many knocks from this machine in the last hour (limit {}). "
                             "Nothing was sent; try again later",
                             knock_send_limit));
        return 1;
    }
    if (!saved) {
        send_err(fmt::format("KNOCK_FAIL: {}", saved.error()));
        return 1;
    }
    if (replaced)
        send_out(fmt::format("updated your pending knock to {} (one knock stands per pair)", shown_target));
    else
        send_out(fmt::format("knocked on {}", shown_target));
    identity_lines();
    // Whole hours, by integer division: 3,600,000 ms make one hour, and a lifetime of 5,400,000 ms
    // would print as 1, not 1.5.
    send_out(fmt::format("  expires in {} hours if unanswered", kn::knock_lifetime_ms / 3'600'000));
    if (request.send_receive) send_out(send_receive_note(false));
    send_out(knock_send_outcome_line(KnockDestination::Local, {}, shown_target));
    return 0;
}

}  // namespace vyn::cli::knockcmd

namespace vyn::cli {

// Declares the command line of send. Only the target is required by the parser; the choice between
// the two direction flags is checked in knock_directed_run, and surface names are checked in
// knock_send_surfaces.
void knock_action::define_send(Command& cmd) {
    cmd.arg(positional(&Send::target).required().help("The endpoint to ask"))
        .arg(option(&Send::surfaces)
                 .value_name("S1,S2|ALL")
                 .help("Surfaces to request: a comma list, or ALL. Case is ignored; an unrecognised "
                       "name is "
                       "refused and the known ones are listed. A knock asks for MSG by default — "
                       "only use "
                       "--surfaces if you need more than MSG"))
        .arg(option(&Send::for_endpoint)
                 .long_form("for")
                 .value_name("ENDPOINT")
                 .help("Knock on behalf of a local endpoint (verified to exist here)"))
        .arg(flag(&Send::send_only)
                 .help("Ask to reach them, and deliberately not the reverse. Required unless "
                       "you choose --send-receive: a knock must say which way reach runs for "
                       "YOUR side"))
        .arg(flag(&Send::send_receive)
                 .help("Also open YOUR OWN side to them, so reach runs both ways the moment they "
                       "answer. "
                       "Written by your own daemon, only for the endpoint you knocked, and only once"))
        .about("Ask `target` to let you reach it");
}

}  // namespace vyn::cli
