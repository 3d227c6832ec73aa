// The endpoint access group's definitions and readers. The parser enforces only the exclusion pairs and
// allow's "a rule about somebody"; every value check is the handler's.
#include "vyn/cli/groups/endpoint_access.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace {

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

namespace endpoint_access_action {

void define_allow(Command& cmd) {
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

void define_deny(Command& cmd) {
    cmd.arg(positional(&Deny::endpoint).required().help("The endpoint whose rule chain this rule joins"));
    add_subject_args<Deny>(cmd, {.surfaces = "Surfaces this rule covers: a comma list, or ALL",
                                 .origin = "Restrict the rule to one caller class: `user` or `agent`",
                                 .admit_node = ""});
    cmd.about("Refuse a subject for an endpoint. Same subject/surface flags as `allow`");
}

void define_remove(Command& cmd) {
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

void define_revoke(Command& cmd) {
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

void define_open(Command& cmd) {
    cmd.arg(positional(&Open::endpoint).required())
        .about("Delete an endpoint's restriction entirely — back to default-open");
}

}  // namespace endpoint_access_action

std::expected<EndpointAccessAction, ParseError> endpoint_access_record_from_matches(Matches& matches) {
    return endpoint_access_action::table.read(matches);
}

}  // namespace vyn::cli
