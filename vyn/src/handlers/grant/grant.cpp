/*
 * Adds, removes and lists grant rows for this node from the command line. A handler builds a
 * GrantEnv from the process, stops if it has no store path, and hands the work to a command
 * function that reaches streams, identity and store path through that env. Add and revoke turn
 * away agent sessions first, then require a node id, and make their change inside one
 * grant_store_update_at call. Listing skips both checks and only loads the store. Refusals and
 * confirmations go to the error sink, listings to the output sink.
 */
#include "vyn/cli/handlers/grant/grant.hpp"

#include <fmt/format.h>

#include "vyn/cli/core/json_view.hpp"
#include "vyn/cli/groups/grant_view.hpp"
#include "vyn/policy/grants/grant_store.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::cli {

namespace {

// add and revoke take the same row; only add explains it.
template <class Rec>
Command& grant_row_args(Command& cmd, bool with_help) {
    // With with_help false the help strings are empty, but names, order and required marks stay
    // the same, so a row typed for add can be repeated for revoke.
    auto help = [&](const char* text) { return with_help ? std::string(text) : std::string(); };
    return cmd
        .arg(positional(&Rec::capability)
                 .required()
                 .help(help("The gated capability id (e.g. spawn-shell, owner-shutdown)")))
        .arg(positional(&Rec::agent).required().help(help("The subject agent (endpoint id)")))
        .arg(option(&Rec::qualifier)
                 .help(help("Narrower target within the node (e.g. the shell-adapter name for spawn-shell). "
                            "Omitted = the "
                            "node-wide row; the two never match each other")));
}

}  // namespace

namespace {

namespace grants = policy::grants;

// Returns the code it was given so a caller can refuse in a single return statement. The write
// result is dropped: a failed message does not alter the exit code.
int grant_refuse(const GrantEnv& env, std::string_view line, int code) {
    (void)proto::emit_line(*env.err, line);
    return code;
}

// Agents never write grants: a grant an agent gave itself would answer the
// consent question meant for its person.
std::optional<int> grant_agent_refusal(const GrantEnv& env) {
    // An env with no agent probe set counts as having no evidence, and the command goes on.
    const auto evidence = env.agent ? env.agent() : std::nullopt;
    if (!evidence) return std::nullopt;
    // Exit code 2 sets this refusal apart from the others here, which return 1.
    return grant_refuse(
        env,
        fmt::format("GRANT_REFUSED: an agent session ({}) cannot grant or revoke; nothing was stored",
                    describe_identity_source(*evidence)),
        2);
}

// The env keeps pointers to both sinks, so they must outlive it. The handlers declare them as
// locals ahead of the env for that reason.
GrantEnv grant_env_of_process(bool json, proto::Sink& out, proto::Sink& err) {
    GrantEnv env;
    env.out = &out;
    env.err = &err;
    env.json = json;
    // The path stays empty when none can be worked out, and the handlers test for that before
    // running a command.
    if (auto path = store::grants_path()) env.grants_path = *path;
    env.node_id = [] { return store::local_node_id_or_empty(); };
    // Evidence is sought in two steps: first with no sessions and no ancestry, and only if that
    // finds nothing are hosted sessions and the process ancestry collected. Without a home
    // directory the session list is empty but the ancestry is still passed on.
    env.agent = [] {
        if (auto by_env = caller_endpoint_evidence({}, {})) return by_env;
        std::vector<HostedSessionRef> hosted;
        if (auto home = store::home_dir()) hosted = hosted_session_refs(*home);
        return caller_endpoint_evidence(hosted, sys::process_ancestry());
    };
    return env;
}

}  // namespace

// Only add asks this. Revoke does not, so a stored row with one of these ids can still be removed.
bool grant_capability_reserved(std::string_view capability) {
    return capability == "remote-exec" || capability == "instantiate-anywhere";
}

// The star is only how a missing qualifier is printed: no qualifier shows as "*", while "zsh"
// shows as "zsh".
std::string grant_qualifier_shown(const std::optional<std::string>& qualifier) {
    return qualifier ? *qualifier : std::string("*");
}

int grant_add_command(const grant_action::Add& add, const GrantEnv& env) {
    if (auto refused = grant_agent_refusal(env)) return *refused;
    if (grant_capability_reserved(add.capability))
        return grant_refuse(env,
                            fmt::format("GRANT_RESERVED: {} is a deferred capability \u2014 its gate refuses "
                                        "unconditionally, so a grant row cannot take effect (nothing stored)",
                                        add.capability),
                            1);
    // The row is bound to this node's id, so an empty id has to stop the command before anything
    // is stored.
    const std::string node = env.node_id();
    if (node.empty())
        return grant_refuse(env,
                            "GRANT_NO_IDENTITY: this node has no identity yet (run a pairing or any "
                            "daemon-starting command first)",
                            1);
    // Check and insert share one update. If the store already allows the tuple, no second row is
    // added, yet the command still confirms and returns 0, so repeating an add does no harm.
    auto saved = grants::grant_store_update_at(env.grants_path, [&](grants::GrantStore& store) {
        if (grants::grant_store_allows(store, add.capability, add.agent, node, add.qualifier)) return false;
        grants::grant_store_add(store, add.capability, add.agent, node, add.qualifier);
        return true;
    });
    if (!saved) return grant_refuse(env, fmt::format("GRANT_FAIL: {}", saved.error()), 1);
    (void)proto::emit_line(*env.err, fmt::format("GRANT_ADD:{}:{}:{}", add.capability, add.agent,
                                                 grant_qualifier_shown(add.qualifier)));
    return 0;
}

int grant_revoke_command(const grant_action::Revoke& revoke, const GrantEnv& env) {
    if (auto refused = grant_agent_refusal(env)) return *refused;
    const std::string node = env.node_id();
    if (node.empty()) return grant_refuse(env, "GRANT_NO_IDENTITY: this node has no identity", 1);
    // Lives outside the callback because a store that updated without trouble but held no such row
    // is a different result from a store that failed.
    bool found = false;
    auto saved = grants::grant_store_update_at(env.grants_path, [&](grants::GrantStore& store) {
        // Only the exact tuple goes: the node-wide row and a qualified row never stand for each other.
        found = grants::grant_store_revoke(store, revoke.capability, revoke.agent, node, revoke.qualifier);
        return found;
    });
    // Tested before found, which may already be true when the update fails.
    if (!saved) return grant_refuse(env, fmt::format("GRANT_FAIL: {}", saved.error()), 1);
    if (!found)
        return grant_refuse(
            env, fmt::format("GRANT_NOT_FOUND:{}:{} (nothing revoked)", revoke.capability, revoke.agent), 1);
    (void)proto::emit_line(*env.err, fmt::format("GRANT_REVOKE:{}:{}:{}", revoke.capability, revoke.agent,
                                                 grant_qualifier_shown(revoke.qualifier)));
    return 0;
}

// Needs neither a node id nor a person at the terminal, and it does not filter by node, which is
// why the text form ends with the node.
int grant_list_command(const grant_action::List& list, const GrantEnv& env) {
    const grants::GrantStore store = grants::grant_store_load_at(env.grants_path);
    std::vector<grants::GrantRow> rows;
    for (const grants::GrantRow& row : grants::grant_rows(store))
        if (!list.agent || row.agent == *list.agent) rows.push_back(row);
    // The JSON form also prints a document when no row matches; the default-deny sentence belongs
    // to the text form.
    if (env.json) {
        GrantListJson view;
        for (const grants::GrantRow& row : rows)
            view.grants.push_back(GrantJson{row.capability, row.agent, row.node, row.qualifier});
        return print_json_document(json_view_document(view), *env.out, *env.err);
    }
    if (rows.empty()) {
        (void)proto::emit_line(*env.out,
                               "no grants (default-deny: ungranted capabilities escalate or refuse)");
        return 0;
    }
    // Rows are escaped one at a time and written in one call. A node-wide row reads like
    // "spawn-shell:agent1:* @ node1".
    std::string text;
    for (const grants::GrantRow& row : rows)
        text += proto::escape_line(fmt::format("{}:{}:{} @ {}", row.capability, row.agent,
                                               grant_qualifier_shown(row.qualifier), row.node));
    (void)env.out->write_all(text);
    return 0;
}

void grant_action::define_add(Command& cmd) {
    grant_row_args<Add>(cmd, true).about(
        "Record a grant: `agent` may exercise `capability` on this node. Refuses the reserved "
        "deferred capability ids (remote-exec, instantiate-anywhere) — their gate refuses "
        "unconditionally, so a row would only be a footgun-in-waiting");
}

int grant_action::handle_add(const Add& add, const Invocation& invocation) {
    proto::FdSink out(1);
    proto::StderrSink err;
    auto env = grant_env_of_process(invocation.json, out, err);
    // The command functions use the path without checking it, so this test has to come first.
    if (env.grants_path.empty())
        return grant_refuse(env, "GRANT_FAIL: no home directory for the grant store", 1);
    return grant_add_command(add, env);
}

void grant_action::define_revoke(Command& cmd) {
    grant_row_args<Revoke>(cmd, false)
        .about(
            "Remove the exact grant row. Never widens or narrows neighbours: only the named "
            "(capability, agent, qualifier) tuple goes");
}

int grant_action::handle_revoke(const Revoke& revoke, const Invocation& invocation) {
    proto::FdSink out(1);
    proto::StderrSink err;
    auto env = grant_env_of_process(invocation.json, out, err);
    if (env.grants_path.empty())
        return grant_refuse(env, "GRANT_FAIL: no home directory for the grant store", 1);
    return grant_revoke_command(revoke, env);
}

void grant_action::define_list(Command& cmd) {
    cmd.arg(positional(&List::agent)).about("List grant rows (all, or one agent's)");
}

int grant_action::handle_list(const List& list, const Invocation& invocation) {
    proto::FdSink out(1);
    proto::StderrSink err;
    auto env = grant_env_of_process(invocation.json, out, err);
    // Reading needs the path as much as writing does, so a missing home is reported as a failure
    // and not as an empty list.
    if (env.grants_path.empty())
        return grant_refuse(env, "GRANT_FAIL: no home directory for the grant store", 1);
    return grant_list_command(list, env);
}

}  // namespace vyn::cli
