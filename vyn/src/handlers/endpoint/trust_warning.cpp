// `vyn endpoint trust-warning`: the owner's advisory override shown, set or
// reset. Changing it is refused to an unelevated process before anything is
// checked or written: the text reaches agents under a system author.
#include "vyn/cli/handlers/endpoint/trust_warning.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <variant>

#include <nlohmann/json.hpp>

#include "vyn/cli/core/elevation.hpp"
#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/give_back.hpp"
#include "vyn/store/home.hpp"
#include "vyn/policy/trustwarn/trustwarn.hpp"
#include "vyn/sys/spawn.hpp"

namespace vyn::cli {

namespace tw = policy::trustwarn;

namespace {

constexpr std::string_view tw_scope_note =
    "Scope: custom text replaces the ADVISORY only. The line naming who reached this endpoint,\n"
    "the line saying no note is held about them, and the line saying how to classify them are\n"
    "always composed by vyn — an override says what the agent should be careful about, it can\n"
    "never hide who is knocking. That bound is why this verb needs elevation at all: the text\n"
    "is agent-behavior instruction delivered under a reserved system author, so it is a\n"
    "prompt-injection surface, and an unforgeable factual spine is what keeps it a caution\n"
    "rather than a channel.\n";

std::string tw_preview(const std::optional<std::string>& override_text) {
    std::optional<std::string_view> text;
    if (override_text) text = *override_text;
    return tw::trust_warning_block(tw::SenderEndpoint{std::string(tw::preview_peer)}, text);
}

// The document through the one JSON writer, kept as the outcome's text.
TrustWarningOutcome tw_show_json(const std::string& owner, const std::optional<std::string>& current) {
    proto::StringSink out, err;
    TrustWarningOutcome o;
    o.exit_code = print_json_document(json_view_document(trust_warning_json(owner, current)), out, err);
    o.out = out.str();
    o.err = err.str();
    return o;
}

TrustWarningOutcome tw_show(const std::string& owner, const TrustWarningContext& ctx) {
    auto current = tw::trust_warning_override(ctx.home, owner);
    if (ctx.json) return tw_show_json(owner, current);
    TrustWarningOutcome o;
    o.out = fmt::format("{} is given {} advisory about strangers:\n\n", owner,
                        current ? "a CUSTOM" : "the default");
    o.out += tw_preview(current);
    if (current)
        o.out += fmt::format(
            "Restore the default (needs elevation): vyn endpoint trust-warning reset --owner {}\n", owner);
    else
        o.out += fmt::format(
            "Replace the advisory (needs elevation): vyn endpoint trust-warning set \"<advisory>\" --owner "
            "{}\n",
            owner);
    return o;
}

TrustWarningOutcome tw_fail(std::string line) {
    return {1, {}, std::move(line)};
}

std::string tw_owner_rule_error(const std::string& owner) {
    auto checked = proto::validate_endpoint_id(owner);
    return checked ? std::string{} : checked.error().text();
}

TrustWarningOutcome tw_set(const std::string& owner, const std::string& text,
                           const TrustWarningContext& ctx) {
    if (auto bad = tw_owner_rule_error(owner); !bad.empty())
        return tw_fail(fmt::format("TRUST_WARNING_FAIL:{}: {}\n", owner, bad));
    auto checked = tw::trust_warning_check_text(text);
    if (!checked)
        return tw_fail(fmt::format("TRUST_WARNING_REFUSED:{}: {}\n", owner, checked.error().text()));
    if (auto written = tw::trust_warning_set(ctx.home, owner, *checked); !written)
        return tw_fail(fmt::format("TRUST_WARNING_FAIL:{}: {}\n", owner, written.error()));
    TrustWarningOutcome o;
    o.out = fmt::format("{} is now given this advisory about strangers:\n\n", owner);
    o.out += tw_preview(*checked);
    o.out += tw_scope_note;
    return o;
}

TrustWarningOutcome tw_reset(const std::string& owner, const TrustWarningContext& ctx) {
    auto removed = tw::trust_warning_reset(ctx.home, owner);
    if (!removed) return tw_fail(fmt::format("TRUST_WARNING_FAIL:{}: {}\n", owner, removed.error()));
    if (*removed) return {0, fmt::format("{} is back to the default advisory about strangers.\n", owner), {}};
    return {0, fmt::format("{} had no custom advisory — it was already the default.\n", owner), {}};
}

int tw_run(const TrustWarningAction& action, const Invocation& invocation) {
    TrustWarningContext ctx;
    ctx.json = invocation.json;
    ctx.elevation = is_elevated();
    // Run through sudo or pkexec without VYN_HOME, the home is the elevating
    // user's: an override written into root's home would never be read.
    auto home = store::elevated_run_home();
    if (!home) {
        print_stderr("TRUST_WARNING_FAIL: no home directory (XDG_DATA_HOME or HOME must be set)\n");
        return 1;
    }
    ctx.home = home->home;
    ctx.self = msg::resolve_session_endpoint();
    auto outcome = trust_warning_command(action, ctx);
    if (outcome.exit_code == 0 && std::holds_alternative<trust_warning_action::Set>(action))
        give_back_elevated_home(*home);
    if (!outcome.out.empty()) print_stdout(outcome.out);
    if (!outcome.err.empty()) print_stderr(outcome.err);
    return outcome.exit_code;
}

}  // namespace

TrustWarningJson trust_warning_json(std::string owner, const std::optional<std::string>& override_text) {
    TrustWarningJson view;
    view.owner = std::move(owner);
    view.overridden = override_text.has_value();
    view.advisory = override_text ? *override_text : std::string(tw::default_advisory);
    view.sample = tw_preview(override_text);
    return view;
}

std::expected<std::string, std::string> resolve_trust_warning_owner(const std::optional<std::string>& owner,
                                                                    const std::optional<std::string>& self) {
    if (owner) return *owner;
    if (self) return *self;
    return std::unexpected(std::string(
        "NO_SELF: name whose trust warning this is (--owner <id>) — this shell is not a session with an "
        "endpoint of its own\n"));
}

TrustWarningOutcome trust_warning_command(const TrustWarningAction& action, const TrustWarningContext& ctx) {
    using namespace trust_warning_action;
    const std::optional<std::string>* owner_flag = std::visit([](const auto& a) { return &a.owner; }, action);
    auto verb = std::holds_alternative<Show>(action)  ? TrustWarningVerb::Show
                : std::holds_alternative<Set>(action) ? TrustWarningVerb::Set
                                                      : TrustWarningVerb::Reset;
    auto owner = resolve_trust_warning_owner(*owner_flag, ctx.self);
    if (!owner) return tw_fail(owner.error());
    if (trust_warning_change_refused(verb, ctx.elevation))
        return tw_fail(trust_warning_elevation_message(verb, *owner) + "\n");
    switch (verb) {
        case TrustWarningVerb::Show:
            return tw_show(*owner, ctx);
        case TrustWarningVerb::Set:
            return tw_set(*owner, std::get<Set>(action).text, ctx);
        case TrustWarningVerb::Reset:
            return tw_reset(*owner, ctx);
    }
    return tw_fail("TRUST_WARNING_FAIL: unknown action\n");
}

void trust_warning_action::define_show(Command& cmd) {
    constexpr const char* about = "Show the warning this endpoint would be given, as it would read";
    cmd.arg(option(&Show::owner).help("Whose warning to show (auto-detected from the session if omitted)"))
        .about(about)
        .long_about(paragraphs(about, {"Never gated: what an agent is told about strangers is exactly the "
                                       "thing worth being able to audit, whoever is asking."}));
}

int trust_warning_action::handle_show(const Show& a, const Invocation& invocation) {
    return tw_run(a, invocation);
}

void trust_warning_action::define_set(Command& cmd) {
    constexpr const char* about = "Replace the advisory with your own text (needs an elevated process)";
    cmd.arg(positional(&Set::text).required().help("The advisory to give instead of the default"))
        .arg(option(&Set::owner).help("Whose warning to change (auto-detected from the session if omitted)"))
        .about(about)
        .long_about(paragraphs(
            about, {"Your text takes the place of the advice paragraph only. The line naming who reached the "
                    "endpoint, the line saying no note is held about them, and the line saying how to "
                    "classify them are always written by vyn, so an override changes what the agent is "
                    "cautioned about and can never hide who is knocking."}));
}

int trust_warning_action::handle_set(const Set& a, const Invocation& invocation) {
    return tw_run(a, invocation);
}

void trust_warning_action::define_reset(Command& cmd) {
    cmd.arg(
           option(&Reset::owner).help("Whose warning to restore (auto-detected from the session if omitted)"))
        .about("Withdraw the custom advisory, restoring the default (needs elevation)");
}

int trust_warning_action::handle_reset(const Reset& a, const Invocation& invocation) {
    return tw_run(a, invocation);
}

void endpoint_action::define_trust_warning(Command& cmd) {
    constexpr const char* about =
        "A hidden warning which joins incoming messages from unknown endpoints. Senders' endpoint IDs with a "
        "matching monic omit the trust warning";
    define_trust_warning_verbs(cmd);
    cmd.about(about).long_about(paragraphs(
        about, {"When a peer gets through an access rule and this endpoint holds no monic whose sender "
                "trigger matches them, vyn delivers a system-authored warning alongside their message. This "
                "verb shows that text and — with elevation — replaces the ADVISORY part of it with your own. "
                "Bare `trust-warning` shows it."}));
}

}  // namespace vyn::cli
