// The access rule writer: build the rule from the flags, apply it inside one
// locked update of access.json, then say what was done and what it does not do.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/handlers/access_checks.hpp"
#include "vyn/cli/handlers/endpoint/access_pieces.hpp"
#include "vyn/cli/handlers/endpoint/access_rule.hpp"
#include "vyn/cli/send/caller_kind.hpp"
#include "vyn/policy/access/access_edit.hpp"
#include "vyn/policy/access/access_evaluate.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/access/admission.hpp"
#include "vyn/policy/access/surfaces.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/proto/hex.hpp"

namespace vyn::cli {

namespace {

// Text that is empty or all blanks gives an empty string. That case must return early, since
// substr with npos as its start would throw. For " a b " first is 1 and last is 3, so three
// characters are kept: "a b".
std::string aw_trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// Changes the ASCII letters A to Z and leaves other bytes alone, so the result does not depend on
// the locale.
std::string aw_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// An empty result stands for every surface throughout this code, which is why a missing flag and
// the exact text `ALL` both return it. `ALL` is special only as the whole value: inside a list it
// is kept as a name like the others.
std::vector<std::string> aw_parse_surfaces(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text || *text == "ALL") return out;
    std::string_view rest = *text;
    while (true) {
        const auto comma = rest.find(',');
        // Without a further comma, `comma` is npos and substr takes all that is left. "a, ,b"
        // gives "a", then a blank piece that trims to nothing and is dropped, then "b".
        std::string piece = aw_trim(rest.substr(0, comma));
        if (!piece.empty()) out.push_back(std::move(piece));
        if (comma == std::string_view::npos) break;
        // Must come after the npos check: npos + 1 wraps to 0, so nothing would be removed and the
        // loop would never end.
        rest.remove_prefix(comma + 1);
    }
    return out;
}

// " --surfaces ... --node ... [--origin ...]": what follows the verb in every undo form.
std::string aw_undo_tail(const policy::access::AccessRule& rule) {
    // The head is cut off by its length and not compared, so it has to stay letter for letter what
    // access_remove_command_text puts first for the scope "node". The blank after it stays in the
    // tail, which is why callers join the tail without adding one.
    constexpr std::string_view node_head = "vyn node access remove";
    return policy::access::access_remove_command_text("node", rule).substr(node_head.size());
}

}  // namespace

// write_access_rule later narrows this to one flag, true for a caller that is not an Agent, and
// hands it to the edit check.
CallerClass endpoint_verb_caller_class() {
    return caller_is_human() ? CallerClass::Person : CallerClass::Agent;
}

// Turns the raw flag values into a rule or an error text for the caller to print. It reads and
// writes no store. Surface names missing from the surface table are not looked for here; that is
// the job of unknown_surface.
std::expected<policy::access::AccessRule, std::string> build_access_rule(bool deny, const std::optional<std::string>& surfaces,
                                                             const std::optional<std::string>& subject_endpoint,
                                                             const std::optional<std::string>& subject_node,
                                                             const std::optional<std::string>& any_of,
                                                             const std::optional<std::string>& origin) {
    policy::access::AccessRule rule;
    // The first subject present wins, in the order endpoint, node, subnet. With none of them the
    // rule would be about nobody, so the build fails.
    if (subject_endpoint) {
        rule.subject = policy::access::Subject::sender_endpoint(*subject_endpoint);
    } else if (subject_node) {
        // Lowering comes before the check, so a key typed in capitals is accepted and every node
        // subject built here has one spelling. Names and `self` do not pass this test;
        // write_access_rule resolves them first and passes in the key.
        std::string key = aw_lower(*subject_node);
        if (!(key.size() == 64 && proto::is_lower_hex(key)))
            return std::unexpected(fmt::format(
                "ACCESS_BAD_NODE: {} does not name a node. Use its 64-hex pubkey, `self` for this node, or a node "
                "name from `vyn subnet status --nodes`.",
                key));
        rule.subject = policy::access::Subject::node(std::move(key));
    } else if (any_of) {
        rule.subject = policy::access::Subject::subnet_wildcard(*any_of);
    } else {
        return std::unexpected(std::string(
            "ACCESS_NO_SUBJECT: name who the rule is about — --endpoint <id>, --node <hex>, or --any-of <subnet>"));
    }
    rule.surfaces = aw_parse_surfaces(surfaces);
    // Both checks concern endpoint subjects only, as node and subnet rules do not depend on a
    // proven sender id. The loop looks at surfaces that were named, so a rule on every surface,
    // whose list is empty, goes through.
    if (rule.subject.kind == policy::access::Subject::Kind::SenderEndpoint) {
        for (const auto& surface : rule.surfaces) {
            if (policy::access::surface_binds_single_sender(surface)) continue;
            return std::unexpected(fmt::format(
                "ACCESS_DEAD_SUBJECT: {0} carries no proven sender, so a rule about endpoint {1} could never match "
                "on it. Rule about that machine instead (--node <hex>), or drop {0} from --surfaces",
                surface, rule.subject.value));
        }
        const std::string& id = rule.subject.value;
        // The text is split at the first '@' to suggest both repairs. For `builder@ab12`, `at` is
        // 7, so the message offers --endpoint builder and --node ab12.
        if (const auto at = id.find('@'); at != std::string::npos)
            return std::unexpected(fmt::format(
                "ACCESS_COMPOSITE_SUBJECT: {} names an endpoint AND a node, so it could never match a proven "
                "sender id. Rule about the endpoint (--endpoint {}) or about that machine (--node {}) — the "
                "`<id>@<node>` form you see rendered is a display label, not a subject.",
                id, id.substr(0, at), id.substr(at + 1)));
    }
    // Leaving the flag out means both human and agent callers. The two words are compared exactly,
    // so `User` is refused.
    if (!origin) {
        rule.origin = policy::access::OriginQualifier::Any;
    } else if (*origin == "user") {
        rule.origin = policy::access::OriginQualifier::User;
    } else if (*origin == "agent") {
        rule.origin = policy::access::OriginQualifier::Agent;
    } else {
        return std::unexpected(fmt::format("ACCESS_BAD_ORIGIN: {} — use `user` or `agent`", *origin));
    }
    rule.decision = deny ? policy::access::RuleDecision::Deny : policy::access::RuleDecision::Allow;
    rule.provenance = policy::access::Provenance::Manual;
    return rule;
}

// Returns the first name that the surface table lacks. An empty list has no name to check and
// passes. It is separate from build_access_rule because write_access_rule skips it for removals.
std::optional<std::string> unknown_surface(const policy::access::AccessRule& rule) {
    for (const auto& surface : rule.surfaces)
        if (!policy::access::surface_table_find(surface)) return surface;
    return std::nullopt;
}

std::string no_such_surface_text(std::string_view name) {
    return fmt::format("ACCESS_NO_SUCH_SURFACE: {} is not a control surface. Known surfaces: {} (or ALL)", name,
                       fmt::join(policy::access::surface_names(), ", "));
}

// One sentence used both for the result line and for the list of same-subject rules. A denial for
// node ab12 with agent origin and no surfaces reads "every endpoint on machine ab12 (agent callers
// only) may NOT reach every surface". An origin of Any adds no words.
std::string describe_access_rule(const policy::access::AccessRule& rule) {
    std::string subject;
    switch (rule.subject.kind) {
        case policy::access::Subject::Kind::SenderEndpoint:
            subject = fmt::format("endpoint {}", rule.subject.value);
            break;
        case policy::access::Subject::Kind::Node:
            subject = fmt::format("every endpoint on machine {}", rule.subject.value);
            break;
        case policy::access::Subject::Kind::SubnetWildcard:
            subject = fmt::format("any member of subnet {}", rule.subject.value);
            break;
    }
    std::string_view origin;
    if (rule.origin == policy::access::OriginQualifier::User) origin = " (human callers only)";
    if (rule.origin == policy::access::OriginQualifier::Agent) origin = " (agent callers only)";
    const std::string_view verdict = rule.decision == policy::access::RuleDecision::Allow ? "may reach" : "may NOT reach";
    const std::string surfaces =
        rule.surfaces.empty() ? std::string("every surface") : fmt::format("{}", fmt::join(rule.surfaces, ", "));
    return fmt::format("{}{} {} {}", subject, origin, verdict, surfaces);
}

// Picks the spelling that matches the verb the user typed. The endpoint verb gives `vyn endpoint
// access remove builder --surfaces ...`; the node verb gives `vyn node access remove --surfaces
// ...`, or puts `--for builder` before the tail when a scope was set.
std::string access_undo_command(const AccessRuleRequest& request, const policy::access::AccessRule& rule) {
    const std::string tail = aw_undo_tail(rule);
    if (!request.node_verb) return fmt::format("vyn endpoint access remove {}{}", request.scope.value_or(""), tail);
    if (!request.scope) return fmt::format("vyn node access remove{}", tail);
    return fmt::format("vyn node access remove --for {}{}", *request.scope, tail);
}

// Finds the machines a subject may send from, because the access chain is asked about one sending
// node at a time. The three subject kinds map one to one to a lookup by name, node or subnet.
std::expected<std::vector<std::string>, std::string> grant_subject_machines(const policy::access::Subject& subject) {
    AccessTargetSpec target;
    target.value = subject.value;
    switch (subject.kind) {
        case policy::access::Subject::Kind::SenderEndpoint:
            target.kind = AccessTargetSpec::Kind::ByName;
            break;
        case policy::access::Subject::Kind::Node:
            target.kind = AccessTargetSpec::Kind::ByNode;
            break;
        case policy::access::Subject::Kind::SubnetWildcard:
            target.kind = AccessTargetSpec::Kind::BySubnet;
            break;
    }
    // When no home directory is found, the lookup still runs, with an empty path.
    auto home = store::home_dir();
    const std::filesystem::path home_path = home ? *home : std::filesystem::path();
    return access_target_nodes(target, store::roster_store_load(), home_path);
}

// Asks the chain, before the grant is applied, whether it already allows everything the grant
// covers. An empty result means there is nothing to remark: the rule is a denial, or at least one
// request it covers is refused today.
std::optional<GrantEffect> check_grant_effect(const policy::access::AccessStore& store, std::string_view endpoint,
                                              const policy::access::AccessRule& rule) {
    if (rule.decision == policy::access::RuleDecision::Deny) return std::nullopt;
    const std::string label = access_subject_phrase(rule.subject);
    auto machines = grant_subject_machines(rule.subject);
    // A failed lookup and an empty list both end as "unevaluated". Letting an empty list through
    // would skip the loops below and report "changes nothing" without a single question asked.
    if (!machines) return GrantUnevaluated{label, machines.error()};
    if (machines->empty())
        return GrantUnevaluated{label, "no machine resolved for this subject, so there was nothing to ask"};
    std::vector<std::string> surfaces = rule.surfaces;
    // The empty list has to be spelled out as real names, or the surface loop would have nothing
    // to ask about.
    if (surfaces.empty())
        for (std::string_view name : policy::access::surface_names())
            surfaces.emplace_back(name);
    // Turns the origin into the caller kinds to try: User gives {false}, Agent gives {true}, and
    // Any gives {false, true}.
    std::vector<bool> agent_flags;
    if (rule.origin != policy::access::OriginQualifier::Agent) agent_flags.push_back(false);
    if (rule.origin != policy::access::OriginQualifier::User) agent_flags.push_back(true);
    const auto roster = store::roster_store_load();
    const auto subnets = store::subnet_store_load();
    for (const auto& machine : *machines) {
        // Shared subnets depend on the machine alone, so they are worked out once per machine and
        // reused for each surface and caller kind.
        const auto shared = policy::access::subnets_shared_with_node(subnets, roster, machine);
        for (const auto& surface : surfaces) {
            for (bool agent : agent_flags) {
                policy::access::AccessRequest request;
                request.endpoint = std::string(endpoint);
                request.surface = surface;
                // A rule about a node or a subnet names no sender endpoint, so the field keeps its
                // default for those.
                if (rule.subject.kind == policy::access::Subject::Kind::SenderEndpoint) request.sender_endpoint = rule.subject.value;
                request.sender_node = machine;
                request.shared_subnets = shared;
                request.sender_is_agent = agent;
                // One refusal settles it, since the grant then has something to change. Two
                // machines, three surfaces and both caller kinds make up to 12 questions, and the
                // loops stop at the first refusal.
                if (!policy::access::access_evaluate(store, request).allowed) return std::nullopt;
            }
        }
    }
    return GrantChangesNothing{label};
}

// The last std::get throws if the effect holds something other than GrantUnevaluated, so another
// alternative added to GrantEffect needs its own branch above it.
std::string render_grant_effect(const GrantEffect& effect, std::string_view scope_label) {
    if (const auto* nothing = std::get_if<GrantChangesNothing>(&effect))
        return fmt::format(
            "ACCESS_GRANT_CHANGES_NOTHING:{0} — the rule is written and stands, but it changes no verdict today: {1} "
            "is ALREADY allowed on every surface it covers, because nothing in the chain refuses them and `{0}` "
            "names no posture of its own. A rule admits; it does not exclude anyone else. To make admission mean "
            "something here, close the posture first — `vyn endpoint access allow {0} <node-hex>` (the positional "
            "spelling, which restricts the endpoint as well as admitting that machine), or deny by name whoever "
            "should be refused.",
            scope_label, nothing->subject);
    const auto& unevaluated = std::get<GrantUnevaluated>(effect);
    return fmt::format(
        "ACCESS_GRANT_UNEVALUATED:{} — the rule is written and stands. Whether it changes any verdict was NOT "
        "determined for {}: {}. That is a named absence and not a finding of 'changes nothing' — the question was "
        "never put to the chain.",
        scope_label, unevaluated.subject, unevaluated.reason);
}

// For the case where the update failed before the store was loaded. It returns the exit code, so a
// caller can return its result directly.
int report_access_load_failure(std::string_view error) {
    print_stderr(fmt::format("ACCESS_DEGRADED: {}\n", error));
    print_stderr("ACCESS_UNCHANGED: nothing was written\n");
    return 1;
}

namespace {

// Wording that fits after "the rules that name", unlike the fuller phrases of
// describe_access_rule. The return after the switch covers a kind with no case.
std::string aw_subject_words(const policy::access::Subject& subject) {
    switch (subject.kind) {
        case policy::access::Subject::Kind::SenderEndpoint:
            return fmt::format("endpoint {}", subject.value);
        case policy::access::Subject::Kind::Node:
            return fmt::format("machine {}", subject.value);
        case policy::access::Subject::Kind::SubnetWildcard:
            return fmt::format("the members of subnet {}", subject.value);
    }
    return subject.value;
}

// The rules of the whole store that name the same subject as `rule` (another
// scope, or other surfaces or origin in this one): a removal that matched
// none of its own scope says where they are, or "nothing changed" reads as
// "no such rule" while one still refuses the sender. Each as the command
// that removes it and what it says.
std::vector<std::string> same_subject_rules(const policy::access::AccessStore& store,
                                            const policy::access::AccessRule& rule) {
    std::vector<std::string> out;
    // Only the subject is compared, so allows and denials are both listed, whatever their surfaces
    // and origin. The scope is an endpoint id or the word "node", as access_remove_command_text
    // expects.
    const auto add = [&](std::string_view scope, const policy::access::AccessRule& other) {
        if (other.subject != rule.subject) return;
        out.push_back(fmt::format("  {}   ({})", policy::access::access_remove_command_text(scope, other),
                                  describe_access_rule(other)));
    };
    for (const auto& acl : store.endpoints)
        for (const auto& other : acl.rules)
            add(acl.endpoint, other);
    for (const auto& other : store.node.rules)
        add("node", other);
    return out;
}

// A rule about an endpoint holds the sessions that endpoint sends from; what
// `--from` names at a terminal is a label the gate does not look at.
constexpr std::string_view from_label_note =
    "note: the rule holds messages sent from {0}'s own session; `vyn send --from {0}` run at a terminal only "
    "labels the message with that name, and is not held to it";

}  // namespace

// Checks that need no store come first, so bad input ends the command before the update is
// entered. The edit then runs inside the update callback, and the printing waits until the outcome
// is known. A refusal or failure returns 1; an applied or needless edit returns 0.
int write_access_rule(const AccessRuleRequest& request) {
    const std::string scope_label = policy::access::rule_scope_label(request.scope);
    // The node is resolved even when --endpoint names the subject, so a bad name fails the command.
    std::optional<std::string> node;
    if (request.subject_node) {
        auto key = access_node_subject(*request.subject_node);
        if (!key) {
            print_stderr(fmt::format("{}\n", key.error()));
            return 1;
        }
        node = std::move(*key);
    }
    // Passes the resolved key and not the user's text, because build_access_rule accepts only 64
    // hex digits for a node.
    auto rule = build_access_rule(request.deny, request.surfaces, request.subject_endpoint, node, request.any_of,
                                  request.origin);
    if (!rule) {
        print_stderr(fmt::format("{}\n", rule.error()));
        return 1;
    }
    // A rule on a name the table does not know covers nothing, yet would read as
    // written; a removal still takes any name, so such a rule can be taken out.
    if (!request.remove)
        if (auto bad = unknown_surface(*rule)) {
            print_stderr(fmt::format("{}\n", no_such_surface_text(*bad)));
            return 1;
        }

    const policy::access::AccessRuleEdit edit{*rule, request.scope, request.remove};
    const bool check_effect =
        grant_effect_check_applies(request.node_verb, request.remove, request.deny, request.scope);
    // Set by the first line of the callback. It separates a store that could not be loaded from an
    // update that failed later, as both come back as an error in `updated`.
    bool loaded = false;
    std::optional<policy::access::AccessEditVerdict> verdict;
    std::optional<GrantEffect> effect;
    std::vector<std::string> elsewhere;  // a removal that matched nothing: rules of the same subject
    policy::access::AccessStore after;
    auto updated = policy::access::access_store_update([&](policy::access::AccessStore& store) {
        loaded = true;
        // Has to run before the edit. Once the grant is in the chain its own requests would be
        // allowed by it, and new grants would look as if they changed nothing. Reading
        // *request.scope relies on grant_effect_check_applies being true only when a scope is set.
        if (check_effect) effect = check_grant_effect(store, *request.scope, *rule);
        verdict = policy::access::access_rule_accept_notice(store, edit, request.caller != CallerClass::Agent,
                                                request.admit_node);
        // Collected here because the loaded store is at hand only inside the callback.
        if (verdict->kind == policy::access::AccessEditVerdict::Kind::Applied &&
            verdict->outcome == policy::access::AccessEditOutcome::Unchanged && request.remove)
            elsewhere = same_subject_rules(store, *rule);
        // Returning false says there is nothing to save. It is not an error: the code after the
        // update still reads the verdict to tell a refusal from an edit that was not needed.
        if (verdict->kind != policy::access::AccessEditVerdict::Kind::Applied ||
            verdict->outcome == policy::access::AccessEditOutcome::Unchanged)
            return false;
        // The edited store belongs to the update, so a copy is taken for the fork check at the
        // end. On the paths that return false `after` stays empty, and those paths leave the
        // function before it is read.
        after = store;
        return true;
    });
    if (!updated) {
        if (!loaded) return report_access_load_failure(updated.error());
        print_stderr(fmt::format("ACCESS_FAIL: {}\n", updated.error()));
        return 1;
    }
    // From here on `verdict` is dereferenced, which counts on a successful update having run the
    // callback.
    if (verdict->kind != policy::access::AccessEditVerdict::Kind::Applied) {
        print_stderr(fmt::format("ACCESS_REFUSED: {}\n", verdict->text()));
        return 1;
    }
    // Repeating a command that has already taken effect succeeds with 0, so scripts can run it
    // again. `elsewhere` is filled only for removals, so an allow or deny prints just the first
    // line.
    if (verdict->outcome == policy::access::AccessEditOutcome::Unchanged) {
        print_stdout("already the case — nothing changed\n");
        if (!elsewhere.empty())
            print_stdout(fmt::format("no rule of {} has that subject with those surfaces and origin; the rules "
                                     "that name {} are:\n{}\n",
                                     scope_label, aw_subject_words(rule->subject), fmt::join(elsewhere, "\n")));
        return 0;
    }
    // The removal test comes first, because the outcome is consulted only to tell a replaced rule
    // from an added one.
    const std::string_view word = request.remove ? "removed"
                                  : verdict->outcome == policy::access::AccessEditOutcome::Replaced ? "replaced"
                                                                                         : "added";
    print_stdout(fmt::format("{} — {}\n", word, describe_access_rule(*rule)));
    // What follows is about a rule that now stands: how to undo it and what it does not do. None
    // of that applies to a removal.
    if (request.remove) return 0;
    print_stdout(fmt::format("to undo: {}\n", access_undo_command(request, *rule)));
    if (request.deny && rule->subject.kind == policy::access::Subject::Kind::SenderEndpoint)
        print_stdout(fmt::format(fmt::runtime(from_label_note), rule->subject.value) + "\n");
    // Printed after the write, but the finding describes the store as it was before the rule went
    // in.
    if (effect) print_stdout(fmt::format("{}\n", render_grant_effect(*effect, scope_label)));
    // The remaining notes concern one target endpoint, so a rule for the whole node ends here.
    if (!request.scope) return 0;
    if (policy::engineroom::is_engine_room_id(*request.scope)) {
        const auto record = policy::engineroom::engine_room_load();
        // If the record cannot be loaded, the whitelist is taken as empty and the check still
        // runs.
        const std::vector<std::string> whitelist = record ? record->advertise_to : std::vector<std::string>{};
        const bool offline = policy::engineroom::engine_room_offline();
        if (auto gap = engine_room_discover_gap(*rule, whitelist, offline)) {
            // The renderer may return an empty text for a gap; the test keeps a blank line out of
            // the output.
            const std::string note = render_engine_room_conjunction(*gap, offline);
            if (!note.empty()) print_stdout(fmt::format("{}\n", note));
        }
    }
    // Judged on `after`, the chain with the new rule in it. The finding yields a warning text or
    // nothing, and a warning does not change the exit code: the rule has been written.
    const auto finding =
        fork_without_resolve(after, *request.scope, *rule, store::roster_store_load(), store::subnet_store_load());
    if (auto warning = fork_without_discover_text(finding, *request.scope))
        print_stdout(fmt::format("{}\n", *warning));
    return 0;
}

}  // namespace vyn::cli
