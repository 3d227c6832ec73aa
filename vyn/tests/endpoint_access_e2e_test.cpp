// `vyn endpoint access` and `vyn node access` through the built binary in a
// temporary home: a deny that refuses a send until its printed undo runs, the
// positional allow with its view and revoke, the writer's refusals and notes,
// and the views of retired words and of a damaged policy file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/cli/handlers/endpoint/node_label.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/msgid.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::run_vyn;
using test::run_vyn_with;
using test_support::read_file;
using test_support::ScopedEnv;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An endpoint directory whose record names `state`; "live_agent" makes it an agent caller.
void perch(const fs::path& home, const std::string& id, const std::string& state) {
    // An id may yield no directory, so the result is checked before it is dereferenced. A failed
    // ASSERT here leaves only this helper; the calling test goes on.
    auto dir = store::endpoint_dir_in(store::endpoint_root_dir_in(home), id);
    ASSERT_TRUE(dir.has_value());
    fs::create_directories(*dir);
    // The session id is derived from the endpoint id, so "agent1" gets "s-agent1" and two perched
    // endpoints never share one.
    auto record = store::info_json_new(id, "2026-01-01T00:00:00Z", 4'000'000u, "s-" + id, state);
    ASSERT_TRUE(store::info_write_locked(*dir, record).has_value());
}

// The file is returned as raw text, so comparing two results reveals a rewrite even where the
// rules would mean the same.
std::string access_file(const test::BinaryHome& h) {
    return read_file(store::access_path_in(h.home()));
}

// The message count tells which sends were accepted: 1 after the first, 2 after the labelled one
// and 3 after the undo. A refused send must leave it as it was.
TEST(EndpointAccessE2E, ADenyRefusesTheSendUntilItsUndoRuns) {
    test::BinaryHome h;
    h.keep_access_policy();
    for (const char* id : {"ep1", "peer"})
        ASSERT_EQ(run_vyn({"ready", id, "--once"}).exit_code, 0) << id;
    // A first send makes the node's message index, so the refused send below
    // finds one to open ahead of the gate.
    {
        // The variable makes the run a send from peer's own session. The block ends before the
        // deny is issued, so that command does not run as peer.
        ScopedEnv as_peer("VYN_ENDPOINT_ID", "peer");
        ASSERT_EQ(run_vyn_with("first\n", {"send", "ep1"}).err, "QUEUED:ep1\n");
    }
    ASSERT_EQ(*store::msgid_count(h.home()), 1u);

    auto deny = run_vyn({"endpoint", "access", "deny", "ep1", "--endpoint", "peer", "--surfaces", "MSG"});
    EXPECT_EQ(deny.exit_code, 0) << deny.err;
    // The undo line printed here is typed out again as arguments further down, so the two must
    // change together.
    EXPECT_EQ(deny.out,
              "added — endpoint peer may NOT reach MSG\n"
              "to undo: vyn endpoint access remove ep1 --surfaces MSG --endpoint peer\n"
              "note: the rule holds messages sent from peer's own session; `vyn send --from peer` run at a "
              "terminal only labels the message with that name, and is not held to it\n");
    {
        ScopedEnv as_peer("VYN_ENDPOINT_ID", "peer");
        auto sent = run_vyn_with("hi\n", {"send", "ep1"});
        EXPECT_EQ(sent.exit_code, 1);
        // Only the ending is pinned; the reason printed ahead of it may vary.
        EXPECT_THAT(sent.err, EndsWith("REFUSED:ep1: not delivered (nothing was spooled)\n"));
    }
    // What the note says: from a terminal, --from only names the sender.
    {
        // The variable set for peer is gone with its block, so --from is just a label and the send
        // is queued while the deny still stands.
        auto labelled = run_vyn_with("from a terminal\n", {"send", "ep1", "--from", "peer"});
        EXPECT_EQ(labelled.exit_code, 0) << labelled.err;
        EXPECT_EQ(labelled.err, "QUEUED:ep1\n");
    }
    ASSERT_EQ(*store::msgid_count(h.home()), 2u);
    // A removal in another scope matches nothing there, and says where the rule is.
    auto elsewhere = run_vyn({"node", "access", "remove", "--endpoint", "peer", "--surfaces", "MSG"});
    EXPECT_EQ(elsewhere.exit_code, 0) << elsewhere.err;
    // Matching nothing is still a success, since the rule is absent from the node scope as asked.
    // The hint prints the full removal command with its own scope, ep1, so the user can copy it.
    EXPECT_EQ(elsewhere.out,
              "already the case — nothing changed\n"
              "no rule of node has that subject with those surfaces and origin; the rules that name endpoint "
              "peer are:\n"
              "  vyn endpoint access remove ep1 --surfaces MSG --endpoint peer   (endpoint peer may NOT reach "
              "MSG)\n");
    EXPECT_EQ(*store::msgid_count(h.home()), 2u) << "a refused send was given a short-ID";
    // The printed undo, word for word.
    auto undo = run_vyn({"endpoint", "access", "remove", "ep1", "--surfaces", "MSG", "--endpoint", "peer"});
    EXPECT_EQ(undo.exit_code, 0) << undo.err;
    // The wording after "removed" describes the rule that has gone, not the present state: peer
    // may reach MSG again from here on.
    EXPECT_EQ(undo.out, "removed — endpoint peer may NOT reach MSG\n");
    {
        ScopedEnv as_peer("VYN_ENDPOINT_ID", "peer");
        // The caller, text and target are the same as in the refused send, so the removed rule is
        // the only thing that can explain the new outcome.
        auto sent = run_vyn_with("hi\n", {"send", "ep1"});
        EXPECT_EQ(sent.exit_code, 0);
        EXPECT_EQ(sent.err, "QUEUED:ep1\n");
    }
    EXPECT_EQ(*store::msgid_count(h.home()), 3u);
    // A removal that matches nothing, and an allow restating a rule, change nothing.
    auto again = run_vyn({"endpoint", "access", "remove", "ep1", "--surfaces", "MSG", "--endpoint", "peer"});
    EXPECT_EQ(again.exit_code, 0);
    // The whole output is this one line. Unlike the node-scope removal above, no rule naming peer
    // is left, so no list of candidates follows.
    EXPECT_EQ(again.out, "already the case — nothing changed\n");
}

TEST(EndpointAccessE2E, PositionalAllowViewAndRevokeUseTheLowerCaseKey) {
    test::BinaryHome h;
    h.keep_access_policy();
    // Both strings have 64 hex digits and differ only in the case of the first 32; the sevens have
    // no case. Typing one and expecting the other shows that keys are lowered before they are
    // stored or printed.
    const std::string typed = std::string(32, 'A') + std::string(32, '7');
    const std::string key = std::string(32, 'a') + std::string(32, '7');

    auto allow = run_vyn({"endpoint", "access", "allow", "ep1", typed});
    EXPECT_EQ(allow.exit_code, 0);
    // The first allow turns a default-open endpoint into a restricted one. This positional form
    // reports on stderr and leaves stdout empty, whereas the form with --node and --surfaces
    // reports on stdout.
    EXPECT_THAT(allow.err, StartsWith("ACCESS_ALLOW:ep1:" + key + " (endpoint is now restricted)\n"));
    EXPECT_EQ(allow.out, "");

    auto view = run_vyn({"endpoint", "access", "ep1"});
    EXPECT_EQ(view.exit_code, 0);
    EXPECT_THAT(view.out, StartsWith("access entities ruled for 'ep1':\n"));
    // The label comes from the library because it depends on the machine running the test.
    // DISCOVER and WEB stay open by their own defaults even though the mode is closed.
    EXPECT_THAT(view.out, HasSubstr("  " + cli::this_node_label() +
                                    " - mode: closed (DISCOVER open (default), WEB open (default))\n"));

    auto json = run_vyn({"--json", "endpoint", "access", "ep1"});
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_THAT(json.out, HasSubstr("\"locked\": false"));  // the allow covers every surface
    // The match includes the line breaks and the eight-space indent, so a change in the JSON
    // layout fails here as well as a change in the list.
    EXPECT_THAT(json.out, HasSubstr("\"open_by_surface_default\": [\n        \"DISCOVER\",\n        \"WEB\"\n"));

    auto revoke = run_vyn({"endpoint", "access", "revoke", "ep1", typed});
    EXPECT_EQ(revoke.exit_code, 0);
    // Revoking the only key does not bring back the default: the endpoint stays restricted with
    // nobody admitted, so it refuses everyone until it is opened explicitly.
    EXPECT_THAT(revoke.err, StartsWith("ACCESS_REVOKE:ep1:" + key +
                                       "\nACCESS_LOCKED:ep1 now refuses ALL unsolicited remote inbound; `vyn "
                                       "endpoint access open ep1` returns it to default-open\n"));
    // The lower-case spelling finds nothing either, so the upper-case revoke took the entry
    // itself. A revoke that matches nothing exits 1, while the remove verb exits 0 in that case.
    auto none = run_vyn({"endpoint", "access", "revoke", "ep1", key});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.err, "ACCESS_NOT_LISTED:ep1:" + key + " (nothing revoked)\n");

    auto open = run_vyn({"endpoint", "access", "open", "ep1"});
    EXPECT_EQ(open.err, "ACCESS_OPEN:ep1 (back to default-open)\n");
    // Opening twice is harmless: the second call still exits 0 and only its message differs.
    auto reopen = run_vyn({"endpoint", "access", "open", "ep1"});
    EXPECT_EQ(reopen.exit_code, 0);
    EXPECT_EQ(reopen.err, "ACCESS_ALREADY_OPEN:ep1 (no restriction existed)\n");
}

TEST(EndpointAccessE2E, RefusalsWriteNothing) {
    test::BinaryHome h;
    h.keep_access_policy();
    perch(h.home(), "agent1", "live_agent");
    const std::string key(64, 'c');
    // The snapshot is taken after the setup, so any later difference comes from one of the
    // commands under test.
    const std::string before = access_file(h);
    struct Case {
        // A null caller leaves VYN_ENDPOINT_ID unset, so the command does not run as an endpoint
        // and the agent's confirmation rule does not come into play.
        const char* caller;
        std::vector<std::string> args;
        std::string err;
    };
    // The second case names only WEB and is still refused, so a narrow surface list does not
    // replace the confirmation. In "MSG,all" the valid MSG does not save the command: one unknown
    // name refuses the whole list, and the lower-case "all" is not the keyword ALL.
    const std::vector<Case> cases{
        // An agent admitting a whole machine must confirm it, in either spelling.
        {"agent1", {"endpoint", "access", "allow", "ep1", key},
         "ACCESS_REFUSED: this grant admits every endpoint on " + key +
             " — not just the one named. Re-run with --admit-node to confirm you mean that\n"},
        {"agent1", {"endpoint", "access", "allow", "ep1", "--node", key, "--surfaces", "WEB"},
         "ACCESS_REFUSED: this grant admits every endpoint on " + key +
             " — not just the one named. Re-run with --admit-node to confirm you mean that\n"},
        // A surface the table does not know would cover nothing.
        {nullptr, {"endpoint", "access", "deny", "ep1", "--node", key, "--surfaces", "MSG,all"},
         "ACCESS_NO_SUCH_SURFACE: all is not a control surface. Known surfaces: MSG, RC_VIEW, RC_ATTACH, DIGEST, "
         "WAKE, SUSPEND, SHELL_LINK, DISCOVER, WEB, FORK (or ALL)\n"},
        {nullptr, {"endpoint", "access", "allow", "ep1", key, "--surfaces", "MSGG"},
         "ACCESS_NO_SUCH_SURFACE: MSGG is not a control surface. Known surfaces: MSG, RC_VIEW, RC_ATTACH, DIGEST, "
         "WAKE, SUSPEND, SHELL_LINK, DISCOVER, WEB, FORK (or ALL)\n"},
        {nullptr, {"endpoint", "access", "deny", "ep1", "--node", "nowhere", "--surfaces", "MSG"},
         "ACCESS_UNKNOWN_NODE: nowhere is not a node this machine knows. Name the subject as a 64-hex pubkey, as "
         "`self` for this node, or as a node name from `vyn subnet status --nodes`.\n"},
    };
    for (const auto& c : cases) {
        ScopedEnv caller("VYN_ENDPOINT_ID", c.caller);
        auto run = run_vyn(c.args);
        EXPECT_EQ(run.exit_code, 1) << c.args[3];
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
        // The file is compared after each case rather than once at the end, so a failure shows up
        // at the case that wrote.
        EXPECT_EQ(access_file(h), before);
    }
    // The same agent allow with --admit-node lands on an open endpoint.
    ScopedEnv caller("VYN_ENDPOINT_ID", "agent1");
    // This comes after the loop because it does change the policy, and the cases above compare
    // against the earlier snapshot.
    auto admitted = run_vyn({"endpoint", "access", "allow", "ep1", key, "--admit-node"});
    EXPECT_EQ(admitted.exit_code, 0) << admitted.err;
    EXPECT_THAT(admitted.err, StartsWith("ACCESS_ALLOW:ep1:" + key));
}

// The steps build on one another: the rules written for ep1 pile up, and the replacement, the FORK
// warning and the final listing each depend on what came before. Reordering them changes the
// expected texts.
TEST(EndpointAccessE2E, WriterNotesReplaceAndRemoveAnyName) {
    test::BinaryHome h;
    h.keep_access_policy();
    const std::string key(64, 'd');
    // An allow on an open endpoint changes no verdict today.
    auto allow = run_vyn({"endpoint", "access", "allow", "ep1", "--node", key, "--surfaces", "MSG,WEB"});
    EXPECT_EQ(allow.exit_code, 0) << allow.err;
    EXPECT_THAT(allow.out, StartsWith("added — every endpoint on machine " + key + " may reach MSG, WEB\nto undo: "
                                      "vyn endpoint access remove ep1 --surfaces MSG,WEB --node " + key + "\n"));
    // Notes shorten a machine key to its first eight digits and an ellipsis, while the lines that
    // report the rule and its undo print all 64.
    EXPECT_THAT(allow.out, HasSubstr("\nACCESS_GRANT_CHANGES_NOTHING:ep1 — the rule is written and stands, but it "
                                     "changes no verdict today: machine dddddddd… is ALREADY allowed"));
    // The same subject, origin and surface set (in another order) with the other decision.
    auto deny = run_vyn({"endpoint", "access", "deny", "ep1", "--node", key, "--surfaces", "WEB,MSG"});
    // MSG,WEB and WEB,MSG are the same set, so the deny replaces the allow instead of standing
    // beside it. The output and the undo use the order typed last.
    EXPECT_EQ(deny.out, "replaced — every endpoint on machine " + key + " may NOT reach WEB, MSG\nto undo: vyn "
                        "endpoint access remove ep1 --surfaces WEB,MSG --node " + key + "\n");
    // A sender endpoint no machine hosts cannot be evaluated.
    auto unknown = run_vyn({"endpoint", "access", "allow", "ep1", "--endpoint", "stranger", "--surfaces", "MSG"});
    EXPECT_THAT(unknown.out, HasSubstr("ACCESS_GRANT_UNEVALUATED:ep1 — the rule is written and stands. Whether it "
                                       "changes any verdict was NOT determined for sender `stranger`: `stranger` "
                                       "resolves to no machine"));
    // A FORK grant to a machine refused DISCOVER is warned about.
    run_vyn({"endpoint", "access", "deny", "ep1", "--node", key, "--surfaces", "DISCOVER"});
    // The deny just above sets up this case: with DISCOVER refused to the same machine, a FORK
    // grant alone is not enough to fork. The grant is written all the same.
    auto fork = run_vyn({"endpoint", "access", "allow", "ep1", "--node", key, "--surfaces", "FORK"});
    EXPECT_THAT(fork.out, HasSubstr("FORK_WITHOUT_DISCOVER: the rule is written and stands — but forking takes TWO "
                                    "surfaces, and machine dddddddd… is refused DISCOVER on ep1"));
    // A removal takes any name, so a rule written before names were checked can go.
    auto remove = run_vyn({"endpoint", "access", "remove", "ep1", "--node", key, "--surfaces", "nonsense"});
    // An allow or deny with an unknown surface name exits 1, but for a removal the name simply
    // matches no rule.
    EXPECT_EQ(remove.exit_code, 0);
    // Only the start is compared, because the DISCOVER and FORK rules written above name the same
    // machine and may follow in the list.
    EXPECT_THAT(remove.out, StartsWith("already the case — nothing changed\nno rule of ep1 has that subject with "
                                       "those surfaces and origin; the rules that name machine " +
                                       key + " are:\n  vyn endpoint access remove ep1 --surfaces WEB,MSG --node " +
                                       key + "   (every endpoint on machine " + key + " may NOT reach WEB, MSG)\n"));
}

TEST(EndpointAccessE2E, ViewsOfRetiredWordsEmptyAndDamagedPolicies) {
    test::BinaryHome h;
    h.keep_access_policy();
    // Both words are refused here only because no endpoint of that name has a rule yet; a later
    // step gives "list" one and the same command then shows it.
    for (const char* word : {"list", "rules"}) {
        auto run = run_vyn({"endpoint", "access", word});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, StartsWith(std::string("ACCESS_VERB_RETIRED:") + word + " — `vyn endpoint access "));
    }
    // The retired words are matched by exact case, so "List" is taken as an endpoint id and gets
    // the ordinary empty view.
    auto other_case = run_vyn({"endpoint", "access", "List"});
    EXPECT_EQ(other_case.exit_code, 0);
    EXPECT_EQ(other_case.out,
              "no access entities ruled for 'List' (default-open; posture comes from the node and subnet tiers — "
              "see `vyn node access`)\n");
    // This output is captured while no rule exists, because the damaged-file check below needs it
    // as the text of an empty policy.
    auto bare = run_vyn({"endpoint", "access"});
    EXPECT_EQ(bare.out, "no per-endpoint access rules on this node (see `vyn node access` for the node tier)\n");

    // A ruled endpoint called "list" is viewed, not refused.
    ASSERT_EQ(run_vyn({"endpoint", "access", "deny", "list", "--endpoint", "peer", "--surfaces", "MSG"}).exit_code, 0);
    auto ruled = run_vyn({"endpoint", "access", "list"});
    EXPECT_EQ(ruled.exit_code, 0);
    EXPECT_THAT(ruled.out, StartsWith("access entities ruled for 'list':\n"));
    // The filter goes by the subject of a rule, not its scope: peer is the sender named in the
    // rule, while the endpoint it protects is "list".
    auto table = run_vyn({"endpoint", "access", "--endpoint-rules", "peer"});
    EXPECT_THAT(table.out, StartsWith("| SCOPE |"));
    EXPECT_THAT(table.out, HasSubstr("endpoint:peer"));
    EXPECT_THAT(run_vyn({"endpoint", "access", "--endpoint-rules", "nobody"}).out,
                HasSubstr("(no rules — every decision comes from the posture tiers above)\n"));

    // A damaged file reads as empty, says so, and is never written over.
    const fs::path file = store::access_path_in(h.home());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next run reads it.
    std::ofstream(file, std::ios::trunc) << "{ not json";
    auto damaged = run_vyn({"endpoint", "access"});
    EXPECT_EQ(damaged.exit_code, 0);
    // The deny saved for "list" has vanished from the view, which now equals the one taken before
    // any rule existed. The warning on stderr is all that tells a damaged policy from an empty
    // one.
    EXPECT_EQ(damaged.out, bare.out);
    EXPECT_THAT(damaged.err, StartsWith("ACCESS_DEGRADED: "));
    auto node_view = run_vyn({"node", "access"});
    EXPECT_THAT(node_view.out, StartsWith("node-tier access entities:\n"));
    EXPECT_THAT(node_view.err, StartsWith("ACCESS_DEGRADED: "));
    // On a readable policy without rules, opening an endpoint exits 0 as already open. Here it
    // must fail instead, because the rules in the file cannot be known.
    auto write = run_vyn({"endpoint", "access", "open", "ep1"});
    EXPECT_EQ(write.exit_code, 1);
    EXPECT_THAT(write.err, StartsWith("ACCESS_DEGRADED: "));
    EXPECT_THAT(write.err, EndsWith("\nACCESS_UNCHANGED: nothing was written\n"));
    EXPECT_EQ(read_file(file), "{ not json");
}

}  // namespace
}  // namespace vyn
