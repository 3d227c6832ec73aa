/*
 * Decides whether an act or a spawn may go ahead, asking a person where no standing grant settles
 * it, and reports 0 for yes and 1 for no. Both public prompts run through consent_prompt, which
 * looks at the grant verdict first and then at who is calling. A person at the terminal is asked
 * directly; for other callers a question whose answer may be remembered can be posted as a
 * notification to the subnet the agent belongs to. Terminal, caller check, input and posting
 * arrive as hooks in ConsentPromptEnv, and consent_prompt_env_of_process binds them to the running
 * process. An "always" answer is written to the grant store, where later verdicts find it.
 */
#include "vyn/cli/handlers/consent.hpp"

#include <fmt/format.h>

#include <chrono>
#include <iostream>

#include "vyn/cli/handlers/node/stop.hpp"
#include "vyn/cli/send/caller_kind.hpp"
#include "vyn/msg/notif/consent_notice.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/policy/grants/consent.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/raw_keys.hpp"

namespace vyn::cli {

namespace {

namespace grants = policy::grants;

// What differs between the act and the spawn prompt.
struct ConsentPromptKind {
    bool spawn = false;
    std::string label;       // act: the capability; spawn: the qualifier or "?"
    std::string class_text;  // act: the qualifier or "—"; spawn: the label
};

// Picks the words the messages use. A spawn without a qualifier shows "?" in both places; an act
// is labelled by its capability and shows a dash as its class when it has no qualifier.
ConsentPromptKind consent_kind(const grants::GrantRow& request, bool spawn) {
    if (spawn) {
        std::string label = request.qualifier ? *request.qualifier : std::string("?");
        return {true, label, label};
    }
    return {false, request.capability, request.qualifier ? *request.qualifier : std::string("\u2014")};
}

void consent_say(const ConsentPromptEnv& env, std::string_view line) {
    (void)proto::emit_line(*env.err, line);
}

// Builds the line for a question left to be answered elsewhere, ending in a grant command for the
// same request. The flag text brings its own leading space, which is why the format strings join
// agent and flag directly.
std::string consent_pending_line(const ConsentPromptKind& kind, const grants::GrantRow& request,
                                 std::string_view reason) {
    if (kind.spawn) {
        // Without a qualifier the suggested row names "?", as the prompt does.
        const std::string flag = request.qualifier ? msg::consent_qualifier_flag(*request.qualifier)
                                                   : std::string(" --qualifier ?");
        return fmt::format(
            "CONSENT_PENDING:{}: spawn needs approval ({}) \u2014 answer the consent notif, or allow always: "
            "`vyn "
            "grant add {} {}{}`",
            kind.label, reason, request.capability, request.agent, flag);
    }
    // An act without a qualifier adds nothing to the command, unlike a spawn, which shows the "?"
    // placeholder.
    const std::string flag =
        request.qualifier ? msg::consent_qualifier_flag(*request.qualifier) : std::string();
    return fmt::format(
        "CONSENT_PENDING:{}: {} \u2014 answer the consent notif, or allow always: `vyn grant add {} {}{}`",
        request.capability, reason, request.capability, request.agent, flag);
}

// The order of the checks matters: a deferred capability is refused before anything else, a
// standing grant is honoured next, and only then is the caller examined and perhaps asked.
// `persistable` says whether the answer may be remembered, and `spawn` changes only the wording.
int consent_prompt(const ConsentPromptEnv& env, const grants::GrantRow& request, bool persistable,
                   std::string_view reason, bool spawn) {
    const ConsentPromptKind kind = consent_kind(request, spawn);
    using Verdict = grants::CapabilityVerdict::Kind;
    const auto verdict = grants::capability_verdict(env.endpoint_root, env.grants_path, request.capability,
                                                    request.agent, request.node, request.qualifier);
    // Nothing that acts on a deferred capability is built: its gate refuses, whoever could answer.
    if (verdict.kind == Verdict::AlwaysAsk) {
        consent_say(env, fmt::format("CONSENT_REFUSED:{}: {} is a deferred capability \u2014 its gate refuses "
                                     "unconditionally (nothing was asked)",
                                     kind.label, request.capability));
        return 1;
    }
    // A standing grant settles what may be remembered; under "always" no row is consulted.
    if (persistable && verdict.kind == Verdict::Granted) return 0;
    // A terminal is no proof of a person: a hosted agent runs in one too, and
    // must not answer its own question.
    const bool person_at_terminal =
        env.stdin_is_terminal && env.stdin_is_terminal() && env.caller_is_person && env.caller_is_person();
    // Every path in this block ends in 1: without a person present the action does not go ahead
    // now, even when the question has been passed on.
    if (!person_at_terminal) {
        // Must be tested before posting, since a question that no online endpoint can answer would
        // only wait.
        if (persistable && grants::consent_refused(verdict)) {
            consent_say(env, fmt::format("CONSENT_NO_TARGET:{}: {} \u2014 no endpoint of this node is online to "
                                         "answer the consent question (nothing was asked)",
                                         kind.label, reason));
        } else if (persistable) {
            // Posted before the pending line is printed, because that line tells the reader to
            // answer the notification.
            if (env.post_consent) env.post_consent(request);
            consent_say(env, consent_pending_line(kind, request, reason));
        } else {
            // An answer that may not be remembered is of no use to a later run, so nothing is
            // posted and the caller is sent to a terminal.
            consent_say(env,
                        fmt::format("SHELL_APPROVAL_REQUIRED:{}: {} \u2014 per-{} approval is interactive by "
                                    "definition (never persisted); re-run from a terminal",
                                    kind.label, reason, spawn ? "spawn" : "act"));
        }
        return 1;
    }

    // The choices shown must match what consent_answer is told below; both depend on
    // `persistable`, so "always" is offered only where it can be stored.
    const std::string_view options = persistable ? "[o]nce / [a]lways / [d]eny" : "[o]nce / [d]eny";
    if (spawn)
        consent_say(
            env, fmt::format("SHELL_SPAWN_APPROVAL:{}: {} \u2014 approve? {}", kind.label, reason, options));
    else
        consent_say(env, fmt::format("SHELL_ACT_APPROVAL:{}: {} (class {}) \u2014 approve? {}", kind.label,
                                     reason, kind.class_text, options));
    // A reader that is not set yields an empty line, which consent_answer interprets like any
    // other input.
    const std::string line = env.read_line ? env.read_line() : std::string();
    const grants::ConsentAnswer answer = grants::consent_answer(line, persistable);

    switch (answer) {
        case grants::ConsentAnswer::Once:
            // Nothing is stored, so the next request of this kind asks again.
            return 0;
        case grants::ConsentAnswer::Always: {
            // One locked load, change and save: a grant another process added meanwhile stays.
            auto saved = grants::grant_store_update_at(env.grants_path, [&](grants::GrantStore& store) {
                const std::size_t before = store.rows.size();
                grants::consent_answer_apply(store, request, answer);
                // Tells the store whether a row was added: 3 rows before and 3 after give false, 3
                // and 4 give true.
                return store.rows.size() != before;
            });
            if (!saved) {
                consent_say(env, fmt::format("GRANT_FAIL: {}", saved.error()));
                // An "always" that could not be saved does not count as approval, not even for
                // this one time.
                return 1;
            }
            consent_say(
                env, fmt::format("GRANT_ADD:{}:{}:{}", request.capability, request.agent, kind.class_text));
            return 0;
        }
        case grants::ConsentAnswer::Deny:
            // Leaves the switch for the denial message below, the one answer that ends in 1
            // without an error.
            break;
    }
    consent_say(
        env, fmt::format("{}:{}: {}", spawn ? "SHELL_SPAWN_DENIED" : "SHELL_ACT_DENIED", kind.label, reason));
    return 1;
}

// Wall-clock milliseconds since the Unix epoch, so the value can step back when the system clock
// is set.
std::uint64_t consent_now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

int prompt_act_approval(const ConsentPromptEnv& env, const grants::GrantRow& request, bool persistable,
                        std::string_view reason) {
    return consent_prompt(env, request, persistable, reason, false);
}

int prompt_spawn_approval(const ConsentPromptEnv& env, const grants::GrantRow& request, bool persistable,
                          std::string_view reason) {
    return consent_prompt(env, request, persistable, reason, true);
}

// Finds the subnet an endpoint belongs to: its own home subnet, or else that of the owner named in
// its shell record. Only one step is followed, so an owner without a home subnet ends the search
// with no value.
std::optional<std::string> endpoint_anchor_subnet(const store::Path& endpoint_root, std::string_view id) {
    auto dir = store::endpoint_dir_in(endpoint_root, id);
    if (!dir) return std::nullopt;
    // An info record that lacks a home subnet falls through to the owner lookup just as an
    // unreadable one does.
    if (auto info = store::info_read(*dir); info && info->home_subnet) return info->home_subnet;
    auto shell = store::shell_record_read(*dir);
    if (!shell || shell->owner.empty()) return std::nullopt;
    auto owner_dir = store::endpoint_dir_in(endpoint_root, shell->owner);
    if (!owner_dir) return std::nullopt;
    auto owner = store::info_read(*owner_dir);
    if (!owner) return std::nullopt;
    return owner->home_subnet;
}

// An explicit target wins and is never replaced: if "lab" is asked for but not held, the result is
// NO_SUBNET even when the anchor would do. Either name must be among the subnets this node holds.
std::expected<std::string, std::string> notify_target_subnet(const store::SubnetStore& subnets,
                                                             const std::optional<std::string>& target,
                                                             const std::optional<std::string>& anchor) {
    const auto held = [&](std::string_view name) {
        for (const store::SubnetRecord& s : subnets.subnets)
            if (s.name == name) return true;
        return false;
    };
    if (target) {
        if (held(*target)) return *target;
        return std::unexpected(fmt::format("NO_SUBNET:{} \u2014 this node is not a member", *target));
    }
    if (!anchor)
        return std::unexpected(
            std::string("NO_ANCHOR_SUBNET: the issuer has no anchor subnet \u2014 pass --target <subnet>"));
    if (held(*anchor)) return *anchor;
    return std::unexpected(
        fmt::format("ANCHOR_NOT_MEMBER:{} \u2014 the issuer's anchor subnet is not held on this node; pass "
                    "--target <subnet>",
                    *anchor));
}

// Less strict than notify_target_subnet, whose error text is dropped here. If the anchor is
// missing or not held, a node with exactly one subnet uses that one; with none or several there is
// no value, because choosing would be a guess.
std::optional<std::string> consent_notif_subnet(const store::SubnetStore& subnets,
                                                const std::optional<std::string>& anchor) {
    auto chosen = notify_target_subnet(subnets, std::nullopt, anchor);
    if (chosen) return std::move(*chosen);
    if (subnets.subnets.size() == 1) return subnets.subnets.front().name;
    return std::nullopt;
}

// Posts the consent question as a notification. It returns nothing, so the prompt's exit code does
// not depend on it. Without an endpoint root, a subnet or the notification database it returns
// silently; a missing identity, an epoch error or a failed post is reported on `err`.
void consent_notif_post(const grants::GrantRow& request, proto::Sink& err) {
    auto root = store::endpoint_root_dir();
    if (!root) return;
    const store::SubnetStore subnets = store::subnet_store_load();
    auto subnet = consent_notif_subnet(subnets, endpoint_anchor_subnet(*root, request.agent));
    if (!subnet) return;
    auto db = store::notifs_open_default();
    if (!db) return;
    const std::string origin = store::local_node_id_or_empty();
    auto epoch = store::epoch_open();
    // The message looks at the origin first, so epoch.error() is read only when the origin is
    // present and the epoch must be what failed.
    if (origin.empty() || !epoch) {
        (void)proto::emit_line(err, fmt::format("CONSENT_NOTIF_FAIL: {}",
                                                origin.empty() ? std::string("this node has no identity")
                                                               : epoch.error().text()));
        return;
    }
    msg::ConsentNoticeContext ctx;
    // The context holds plain pointers to the local `db` and `epoch`, so both must outlive the
    // post call below.
    ctx.db = &*db;
    ctx.epoch = &*epoch;
    ctx.origin = origin;
    ctx.subnet = *subnet;
    ctx.audience = msg::notif_audience_load();
    ctx.endpoint_root = *root;
    ctx.now_ms = consent_now_ms();
    ctx.hooks = net::notif::notif_hooks_default();
    auto posted = msg::consent_notice_post(
        ctx, msg::EscalationAsk{request.capability, request.agent, request.node, request.qualifier});
    if (!posted) {
        (void)proto::emit_line(err, fmt::format("CONSENT_NOTIF_FAIL: {}", posted.error()));
        return;
    }
    (void)proto::emit_line(err,
                           fmt::format("CONSENT_NOTIF:{} (answer it or use the grant-add line it carries)",
                                       posted->row.notif_id));
}

// Binds the hooks to this process. The environment keeps a pointer to `err`, and the post_consent
// hook a reference to it, so the sink must outlive the environment and its copies.
ConsentPromptEnv consent_prompt_env_of_process(proto::Sink& err) {
    ConsentPromptEnv env;
    env.err = &err;
    env.stdin_is_terminal = [] { return sys::stdin_is_terminal(); };
    // Two tests must agree: the caller looks human, and its process ancestry shows no sign of a
    // hosted session. If the home directory is unknown the list of sessions stays empty and the
    // second test works from the ancestry alone.
    env.caller_is_person = [] {
        if (!caller_is_human()) return false;
        std::vector<HostedSessionRef> hosted;
        if (auto home = store::home_dir()) hosted = hosted_session_refs(*home);
        return !caller_endpoint_evidence(hosted, sys::process_ancestry()).has_value();
    };
    env.read_line = [] {
        std::string line;
        // End of input is returned as an empty line, so the prompt cannot tell it from a bare
        // Enter.
        if (!std::getline(std::cin, line)) return std::string();
        return line;
    };
    // A path that cannot be determined leaves its field at the default instead of failing here.
    if (auto path = store::grants_path()) env.grants_path = *path;
    if (auto root = store::endpoint_root_dir()) env.endpoint_root = *root;
    env.post_consent = [&err](const grants::GrantRow& request) { consent_notif_post(request, err); };
    return env;
}

}  // namespace vyn::cli
