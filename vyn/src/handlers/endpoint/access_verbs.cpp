// `vyn endpoint access allow|deny|remove|revoke|open`: the flag forms go
// through the rule writer; the positional allow, revoke and open change the
// endpoint's entry directly, each inside one locked update, and report on
// standard error.
#include <fmt/format.h>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/endpoint_access.hpp"
#include "vyn/cli/handlers/endpoint/access_pieces.hpp"
#include "vyn/cli/handlers/endpoint/access_rule.hpp"
#include "vyn/policy/access/access_edit.hpp"
#include "vyn/policy/access/access_store.hpp"

namespace vyn::cli {

namespace {

// The help texts that differ between allow, deny and remove; the subject texts below are shared by
// all three.
struct SubjectHelp {
    const char* surfaces;
    const char* origin;
    const char* admit_node;
};

constexpr const char* subject_endpoint_help = "Subject: one sender endpoint id";
constexpr const char* subject_node_help =
    "Subject: an origin node — its pubkey hex, `self` for this node, or a node name";
constexpr const char* any_of_help = "Subject: any member of this subnet";

// The six subject and surface arguments of allow, deny and remove, after
// the positionals, as fields of the record Rec: --endpoint, --node and
// --any-of exclude each other.
template <class Rec>
Command& add_subject_args(Command& cmd, const SubjectHelp& help) {
    // Arguments are bound through member pointers, so Rec must have all six fields under these
    // names. Each conflict is declared once, on the later option: --node against --endpoint, then
    // --any-of against both, which covers the three possible pairs. The long forms are given by
    // hand where the flag is shorter than the field name.
    return cmd.arg(option(&Rec::surfaces).value_name("S1,S2|ALL").help(help.surfaces))
        .arg(
            option(&Rec::subject_endpoint).long_form("endpoint").value_name("ID").help(subject_endpoint_help))
        .arg(option(&Rec::subject_node)
                 .long_form("node")
                 .value_name("NODE")
                 .conflicts_with(&Rec::subject_endpoint)
                 .help(subject_node_help))
        .arg(option(&Rec::any_of)
                 .value_name("SUBNET")
                 .conflicts_with(&Rec::subject_endpoint)
                 .conflicts_with(&Rec::subject_node)
                 .help(any_of_help))
        .arg(option(&Rec::origin).value_name("user|agent").help(help.origin))
        .arg(flag(&Rec::admit_node).help(help.admit_node));
}

}  // namespace

namespace {

// The common path of the flag forms: packs the parsed fields and the caller's class into one
// request and returns the writer's exit code. Subjects are passed on as typed, with no lookup
// here.
int av_write(const endpoint_access_action::RuleFields& f, bool remove, bool deny) {
    AccessRuleRequest request;
    request.scope = f.endpoint;
    request.caller = endpoint_verb_caller_class();
    request.remove = remove;
    request.deny = deny;
    request.surfaces = f.surfaces;
    request.subject_endpoint = f.subject_endpoint;
    request.subject_node = f.subject_node;
    request.any_of = f.any_of;
    request.origin = f.origin;
    request.admit_node = f.admit_node;
    return write_access_rule(request);
}

// The outcome of one locked update whose change may decline to save.
struct AvUpdate {
    // Set once the change has been handed a store. An error with this still false therefore arose
    // before the change ran, which is how av_failed tells a load failure from a later one.
    bool loaded = false;
    std::optional<std::string> error;
};

// The change returns true to save and false to leave the store as it was; declining is not an
// error. It runs before this function returns, so callers may capture their locals by reference
// and read them afterwards.
AvUpdate av_update(const std::function<bool(policy::access::AccessStore&)>& change) {
    AvUpdate out;
    auto done = policy::access::access_store_update([&](policy::access::AccessStore& store) {
        out.loaded = true;
        return change(store);
    });
    if (!done) out.error = done.error();
    return out;
}

// Reports a failed update; true when there was one.
bool av_failed(const AvUpdate& update, int& code) {
    // code is written only when there was an error, so callers use it only on true.
    if (!update.error) return false;
    if (!update.loaded) {
        code = report_access_load_failure(*update.error);
    } else {
        print_stderr(fmt::format("ACCESS_FAIL: {}\n", *update.error));
        code = 1;
    }
    return true;
}

// Resolves the node, builds and checks the rule, then judges and applies it in one locked update.
// Bad input is turned down before the lock is taken, and the messages wait until the update is
// over.
int av_positional_allow(const endpoint_access_action::Allow& a) {
    auto key = access_node_subject(*a.node);
    if (!key) {
        print_stderr(fmt::format("{}\n", key.error()));
        return 1;
    }
    auto built = node_rule_build(a.endpoint, *key, a.surfaces, a.origin);
    if (!built) {
        print_stderr(fmt::format("{}\n", built.error()));
        return 1;
    }
    // An unknown surface name is refused here, before the update, so a misspelt word does not end
    // up in a saved rule.
    if (auto bad = unknown_surface(built->rule)) {
        print_stderr(fmt::format("{}\n", no_such_surface_text(*bad)));
        return 1;
    }
    const CallerClass caller = endpoint_verb_caller_class();
    // The edit adds built->rule to the chain of this endpoint; the verdict on it is reached inside
    // the update, against the store as it stands then.
    const policy::access::AccessRuleEdit edit{built->rule, a.endpoint, false};
    std::optional<policy::access::AccessEditVerdict> verdict;
    policy::access::AccessStore after;
    // Verdict and copy are carried out of the lambda by reference, because the lambda's own result
    // says only whether to save.
    const auto update = av_update([&](policy::access::AccessStore& store) {
        // The caller's class and the --admit-node flag are both passed in, since an agent has to
        // confirm a grant that admits a whole machine. The notice applies the edit to store when
        // it accepts it.
        verdict = policy::access::access_rule_accept_notice(store, edit, caller != CallerClass::Agent, a.admit_node);
        // Returning false keeps a refused edit from being saved; the reason stays in verdict for
        // the message below.
        if (verdict->kind != policy::access::AccessEditVerdict::Kind::Applied) return false;
        // Closes the endpoint only when it has no mode yet, so a mode chosen earlier is kept. It
        // comes before the copy, so that `after` shows the mode as well as the rule.
        const bool closed = policy::access::access_close_if_unset(store, a.endpoint);
        after = store;
        // Either change is enough to save. If the rule was already there but no mode was set, the
        // outcome is Unchanged and closed is true, so the store is saved; on a second run both are
        // false and nothing is written, yet the command still succeeds.
        return closed || verdict->outcome != policy::access::AccessEditOutcome::Unchanged;
    });
    // Has to come before verdict is read: after a load failure the lambda never ran and verdict is
    // empty.
    if (int code = 0; av_failed(update, code)) return code;
    if (verdict->kind != policy::access::AccessEditVerdict::Kind::Applied) {
        print_stderr(fmt::format("ACCESS_REFUSED: {}\n", verdict->text()));
        return 1;
    }
    print_stderr(fmt::format("ACCESS_ALLOW:{}:{} (endpoint is now restricted)\n", a.endpoint, *key));
    // A rule narrowed to some surfaces or to one caller class gets a second line, since the first
    // names only the endpoint and the node.
    if (!built->rule.surfaces.empty() || built->rule.origin != policy::access::OriginQualifier::Any)
        print_stderr(
            fmt::format("ACCESS_ALLOW_SCOPE:{}:{} — {}\n", a.endpoint, *key, describe_access_rule(built->rule)));
    // Asked of the copy, not of a fresh load, so a later write by another process does not change
    // what is reported about this one.
    if (auto line = discover_unchanged_line(a.endpoint, discover_still_open(after, a.endpoint, *key)))
        print_stderr(fmt::format("{}\n", *line));
    return 0;
}

}  // namespace

void endpoint_access_action::define_allow(Command& cmd) {
    cmd.arg(positional(&Allow::endpoint).required().help("The endpoint whose rule chain this rule joins"))
        // A rule about nobody is refused here, and the refusal names NODE.
        .arg(
            positional(&Allow::node)
                .required_unless(&Allow::subject_endpoint)
                .required_unless(&Allow::subject_node)
                .required_unless(&Allow::any_of)
                .conflicts_with(&Allow::subject_endpoint)
                .help(
                    "The origin node's pubkey hex — the short spelling, admitting that node on every surface "
                    "unless `--surfaces` names fewer. Omit it only when naming the subject with a flag "
                    "instead; "
                    "a rule about nobody is refused at parse"));
    add_subject_args<Allow>(
        cmd, {.surfaces = "Surfaces this rule covers: a comma list, or ALL",
              .origin = "Restrict the rule to one caller class: `user` (the humans on that machine) or "
                        "`agent`. Omit to match both",
              .admit_node = "Confirm a grant that admits an entire machine, not just the subject named. "
                            "Required for a node-subject grant"});
    cmd.about("Add an ALLOW rule for a subject on this endpoint's chain")
        .long_about(paragraphs(
            "Add an ALLOW rule for a subject on this endpoint's chain",
            {"NOT a whitelist: the chain is strict first-match and bottoms at implicit-open, so a subject "
             "nobody has "
             "written a rule about is decided by the endpoint's mode, then the node's, then a captured "
             "subnet mode — "
             "and if none of those governs, it is ALLOWED. Adding an allow rule admits the named subject; it "
             "does "
             "not exclude anyone else.",
             "THE MODE EFFECT DIFFERS BY SPELLING, so it is stated per spelling below rather than in one "
             "sentence "
             "that can only be half true: the positional spelling also flips the endpoint to restricted if "
             "no mode "
             "was set (the v1 verb's meaning, and it says `endpoint is now restricted` when it does), while "
             "the "
             "flag spelling writes the rule and leaves the modes alone.",
             "Two spellings. The short one takes a node pubkey positionally and admits it on every surface — "
             "unless "
             "`--surfaces` narrows it, which this spelling honors like any other. The precise one names the "
             "subject "
             "with a flag: `--surfaces MSG,SUSPEND --node <hex>` (or `--endpoint <id>` for one sender, or "
             "`--any-of "
             "<subnet>` for any member of a subnet), optionally restricted to human or agent callers with "
             "`--origin`. Both spellings answer to the same acknowledgment: an agent granting a whole "
             "machine "
             "confirms with `--admit-node` either way."}));
}

// The positional node selects the spelling that may also restrict the endpoint; the flag form only
// writes the rule. Its fields are copied one by one, so an argument added to RuleFields must be
// added here too, while deny and remove pass their whole record.
int endpoint_access_action::handle_allow(const Allow& a, const Invocation&) {
    if (a.node) return av_positional_allow(a);
    RuleFields f;
    f.endpoint = a.endpoint;
    f.surfaces = a.surfaces;
    f.subject_endpoint = a.subject_endpoint;
    f.subject_node = a.subject_node;
    f.any_of = a.any_of;
    f.origin = a.origin;
    f.admit_node = a.admit_node;
    return av_write(f, false, false);
}

void endpoint_access_action::define_deny(Command& cmd) {
    cmd.arg(positional(&Deny::endpoint).required().help("The endpoint whose rule chain this rule joins"));
    add_subject_args<Deny>(cmd, {.surfaces = "Surfaces this rule covers: a comma list, or ALL",
                                 .origin = "Restrict the rule to one caller class: `user` or `agent`",
                                 .admit_node = ""});
    cmd.about("Refuse a subject for an endpoint. Same subject/surface flags as `allow`");
}

// Differs from the flag form of allow only in the deny decision, and like it goes through the rule
// writer.
int endpoint_access_action::handle_deny(const Deny& d, const Invocation&) {
    return av_write(d, false, true);
}

void endpoint_access_action::define_remove(Command& cmd) {
    cmd.arg(positional(&Remove::endpoint).required().help("The endpoint whose rule to remove"));
    add_subject_args<Remove>(cmd, {.surfaces = "Surfaces the rule covers: a comma list, or ALL",
                                   .origin = "The caller class the rule was restricted to, if any",
                                   .admit_node = "Confirm removing a refusal that covers an entire machine"});
    cmd.about("Remove a rule by restating it — the same flags that created it")
        .long_about(
            paragraphs("Remove a rule by restating it — the same flags that created it",
                       {"Removal names the rule rather than an id, so it is idempotent and script-safe, and "
                        "the access drill-down prints the exact command for every rule it lists."}));
}

// A removal carries the deny decision: lifting a refusal of a whole machine
// is judged like admitting it.
int endpoint_access_action::handle_remove(const Remove& r, const Invocation&) {
    return av_write(r, true, true);
}

void endpoint_access_action::define_revoke(Command& cmd) {
    cmd.arg(positional(&Revoke::endpoint).required())
        .arg(positional(&Revoke::node).required())
        .about(
            "Drop a node's ALLOW rules from an endpoint's chain. Never widens: it deletes "
            "those rules and "
            "touches nothing else, so removing the last one leaves the endpoint on the "
            "mode `allow` set — "
            "closed, refusing every unsolicited sender it has no rule for. `open` is the "
            "widening verb");
}

// Deletes the node's rules for the endpoint and reports what state that leaves. Finding none is an
// error with exit code 1, unlike `open`, which succeeds when there is nothing to drop.
int endpoint_access_action::handle_revoke(const Revoke& r, const Invocation&) {
    // Resolved in the same way as for the positional allow, so the key compares equal to the one
    // that allow stored.
    auto key = access_node_subject(r.node);
    if (!key) {
        print_stderr(fmt::format("{}\n", key.error()));
        return 1;
    }
    bool removed = false;
    bool locked = false;
    policy::access::AccessStore after;
    const auto update = av_update([&](policy::access::AccessStore& store) {
        removed = policy::access::access_remove_node_rules(store, r.endpoint, *key);
        // Nothing was deleted, so the save is declined and `after` stays empty; the `!removed`
        // exit below returns before it could be read.
        if (!removed) return false;
        // Read after the deletion and under the same lock, so it describes the endpoint as this
        // command leaves it.
        locked = policy::access::surface_table_any(store, r.endpoint);
        after = store;
        return true;
    });
    if (int code = 0; av_failed(update, code)) return code;
    if (!removed) {
        print_stderr(fmt::format("ACCESS_NOT_LISTED:{}:{} (nothing revoked)\n", r.endpoint, *key));
        return 1;
    }
    print_stderr(fmt::format("ACCESS_REVOKE:{}:{}\n", r.endpoint, *key));
    // Removing the last rule does not reopen the endpoint. If an entry remains, the user is told
    // that it refuses unsolicited inbound, and whether this node can still find it.
    if (locked)
        for (const auto& line : access_locked_lines(r.endpoint, discover_still_open(after, r.endpoint, *key)))
            print_stderr(fmt::format("{}\n", line));
    return 0;
}

void endpoint_access_action::define_open(Command& cmd) {
    cmd.arg(positional(&Open::endpoint).required())
        .about("Delete an endpoint's restriction entirely — back to default-open");
}

// Drops the endpoint's entries, mode and rules together, in one locked update. It can be repeated:
// a second run finds nothing, skips the save, says so and still returns 0.
int endpoint_access_action::handle_open(const Open& o, const Invocation&) {
    bool dropped = false;
    const auto update = av_update([&](policy::access::AccessStore& store) {
        dropped = policy::access::access_drop_entries(store, o.endpoint);
        return dropped;
    });
    if (int code = 0; av_failed(update, code)) return code;
    if (dropped)
        print_stderr(fmt::format("ACCESS_OPEN:{} (back to default-open)\n", o.endpoint));
    else
        print_stderr(fmt::format("ACCESS_ALREADY_OPEN:{} (no restriction existed)\n", o.endpoint));
    return 0;
}

}  // namespace vyn::cli
