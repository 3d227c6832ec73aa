// The built binary, once per row of the dispatch tables (top level, subnet,
// endpoint, update, node) and per bare form: every line reaches its own
// handler, never a row without one (a fault, exit 101). A handler
// that is built is recognised by a line only it prints, reached with input
// it refuses at once (nothing here starts a daemon but `node start`).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/notif/notif_store.hpp"

namespace vyn::dispatch_rows_e2e_test {

using Words = std::vector<std::string>;

// What a line must end in: the exit code and the start of standard error of
// the handler it reached. A row of a group another part of the build fills in
// (`any_below`) only has to get past its own row to some handler.
struct Row {
    Words words;
    std::string path;
    int code = 1;
    std::string err_start;
    bool any_below = false;
};

Row reaches(Words words, int code, std::string err_start) {
    return {std::move(words), {}, code, std::move(err_start)};
}
Row any_below(Words words, std::string path) {
    return {std::move(words), std::move(path), 1, {}, true};
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table{
        // Top level.
        reaches({"send", "bob"}, 1, "EMPTY_MSG: refusing to send empty message to bob"),
        reaches({"ring", "bob"}, 1, "NO_SELF: "),
        reaches({"seal", "mint"}, 1, "SEAL_MINT_NO_CONTENT: seal mint takes the text to seal on stdin"),
        reaches({"seal", "enroll-authenticator"}, 1, "NO_SELF: seal enroll-authenticator needs an endpoint"),
        reaches({"ready", "../x"}, 1, "READY_FAIL:../x: endpoint id has a disallowed character"),
        reaches({"whoami"}, 1, "NO_PERCH: this session owns no endpoint on this node"),
        reaches({"how-to", "topic"}, 2, "NO_SUCH_TOPIC:topic — topics:\n"),
        // No daemon: the guidance goes to standard output.
        reaches({"rc", "e1", "--view"}, 0, ""),
        reaches({"go", "e1"}, 2, "NO_SUCH_ENDPOINT:e1: nothing here by that name"),
        reaches({"grant", "add", "remote-exec", "a1"}, 1, "GRANT_RESERVED: remote-exec is a deferred capability"),
        // No grant row for it, whether or not the node has an identity yet.
        reaches({"grant", "revoke", "cap", "a1"}, 1, "GRANT_NO"),
        reaches({"grant", "list"}, 0, ""),
        reaches({"adapter", "list"}, 0, ""),
        reaches({"adapter", "version", "nope"}, 1, "ADAPTER_VERSION_FAIL:nope: "),
        reaches({"adapter", "set-string", "a", "k", "v"}, 2, "ADAPTER_STRING_NO_TARGET:a: "),
        reaches({"adapter", "add"}, 2, "ADAPTER_BAD_ARGS: "),
        reaches({"adapter", "remove", "nope"}, 1, "ADAPTER_REMOVE_FAIL: "),
        reaches({"adapter", "translate-proof", "a", "--event", "e"}, 1, "TRANSLATE_PROOF_FAIL:a: "),
        reaches({"adapter", "digest-proof", "a"}, 1, "DIGEST_PROOF_FAIL:a: "),
        reaches({"adapter", "service", "list"}, 1, "ADAPTER_SERVICE_NO_DAEMON: the daemon is not running"),
        reaches({"adapter", "service", "status", "a"}, 1, "ADAPTER_SERVICE_NO_DAEMON: the daemon is not running"),
        reaches({"shell", "list"}, 1, "NO_SELF: shell list needs an owner"),
        reaches({"shell", "spawn", "tool", "--owner", "o1", "--alias", "a b"}, 2, "INVALID_ALIAS:a b: "),
        reaches({"shell", "teardown", "s1", "--owner", "o1"}, 1,
                "SHELL_TEARDOWN_FAIL: no shell instance matches: s1"),
        reaches({"shell", "rename", "s1", "a b", "--owner", "o1"}, 2, "INVALID_ALIAS:a b: "),
        reaches({"shell", "cmd", "s1", "--owner", "o1"}, 2, "USAGE: shell cmd <ref> <op>"),
        reaches({"shell", "send", "s1", "--owner", "o1"}, 2, "USAGE: shell send <ref>"),
        reaches({"shell", "relink", "s1", "--owner", "o1"}, 1, "NO_SHELL:s1: no such instance for o1"),
        // The operator's stop (the `node stop` row runs first) holds off their daemon start.
        reaches({"shell", "drive", "x", "--type", "cursor", "p", "--owner", "a1"}, 1, "DAEMON_START_DECLINED: "),
        reaches({"shell", "tunnel", "x", "recv", "--owner", "a1"}, 1, "DAEMON_START_DECLINED: "),
        reaches({"notif", "list", "--subnet", "lab"}, 0, "NOTIFS:0"),
        reaches({"notif", "dismiss", "zz"}, 1, "UNKNOWN_OR_DISMISSED:zz"),
        // The docs open through the desktop's handler (a stand-in on PATH, below).
        reaches({"docs"}, 0, ""),
        reaches({"docs", "url"}, 0, ""),
        reaches({"msg", "show", "zz"}, 1, "MSG_ID_INVALID: zz "),
        reaches({"fetch", "n1"}, 1, "FETCH_URL_INVALID: n1 carries a node but no path below it"),
        reaches({"serve", "lan-firewall", "--broker", "x"}, 1, "LAN_FIREWALL_UNVERIFIED: "),
        reaches({"install", "--no-path", "--release-json", "/nonexistent/v.release.json"}, 1,
                "INSTALL_REFUSED:SidecarUnreadable \u2014 /nonexistent/v.release.json: "),
        any_below({"api", "listen", "a1"}, "api listen"),
        reaches({"knock"}, 1, "KNOCK_NO_TARGET: "),
        reaches({"knock", "bob"}, 1, "KNOCK_DIRECTIONALITY_UNSTATED: `vyn knock send` "),
        reaches({"knock", "bob", "--send-only", "--surfaces", "nope"}, 1, "KNOCK_NO_SUCH_SURFACE: nope "),
        reaches({"knock", "redeem", "c0de", "--send-only"}, 1, "KNOCK_REDEEM_REFUSED: "),
        reaches({"knock", "list"}, 1, "KNOCK_WHICH_INBOX: "),
        reaches({"knock", "deny", "k-000000000001"}, 1, "KNOCK_NOT_ANSWERABLE: k-000000000001 "),
        reaches({"knock", "approve", "k-000000000001"}, 1, "KNOCK_NAME_THE_GRANT: "),
        reaches({"knock", "new-code"}, 1, "KNOCK_WHICH_ENDPOINT: "),
        reaches({"vyn"}, 0, ""),
        reaches({"--json", "spool-audit", "../x", "--json"}, 1,
                "SPOOL_AUDIT_FAIL:../x: endpoint id has a disallowed character"),
        // subnet: bare is the status view.
        reaches({"subnet"}, 0, ""),
        reaches({"subnet", "status", "lab", "--nodes"}, 2, "NO_SUCH_SUBNET:lab"),
        reaches({"subnet", "create", "../x", "--open"}, 2, "INVALID_SUBNET_NAME: '../x' "),
        reaches({"subnet", "show-code"}, 2, "NO_SUBNETS: "),
        reaches({"subnet", "join", "../x"}, 2, "INVALID_SUBNET_NAME: '../x' "),
        reaches({"subnet", "leave", "lab"}, 2, "NO_SUCH_SUBNET:lab"),
        reaches({"subnet", "prune", "lab"}, 1, "NO_MATCH:lab — no member identity matches"),
        reaches({"subnet", "revoke", "n1"}, 1, "NO_MATCH:n1 — no member identity matches"),
        reaches({"subnet", "detach", "lab"}, 2, "NO_SUCH_SUBNET:lab"),
        reaches({"subnet", "attach", "lab", "--save"}, 2, "NO_SUCH_SUBNET:lab"),
        reaches({"subnet", "notify", "hello"}, 1, "NO_SELF: notify needs an issuer"),
        // endpoint: bare is the listing; its bare subgroups are their show or list verbs.
        reaches({"endpoint"}, 0, ""),
        reaches({"endpoint", "list", "--detail"}, 0, ""),
        reaches({"endpoint", "create", "e1"}, 2, "NO_HARNESS_ADAPTER:e1"),
        reaches({"endpoint", "start", "e1"}, 2, "NO_SUCH_ENDPOINT:e1"),
        reaches({"endpoint", "resume", "e1"}, 2, "NO_SUCH_ENDPOINT:e1"),
        reaches({"endpoint", "auto-start", "e1", "--off"}, 0, "ENDPOINT_AUTOSTART_NOT_SET:e1"),
        reaches({"endpoint", "fork", "e1", "e2", "--subnet", "lab"}, 1, "NO_SUBNET:lab "),
        reaches({"endpoint", "suspend", "e1"}, 1, "NO_ENDPOINT:e1: no instance in any visible subnet"),
        reaches({"endpoint", "wake", "e1"}, 1, "NO_ENDPOINT:e1: no instance in any visible subnet"),
        reaches({"endpoint", "shutdown", "e1@n1"}, 1, "LOCAL_ONLY:e1@n1 "),
        reaches({"endpoint", "stop", "e1"}, 1, "NO_SUCH_ENDPOINT:e1: "),
        reaches({"endpoint", "rename", "e1", "e2"}, 1, "ERROR: no perch for: e1"),
        reaches({"endpoint", "gc"}, 0, ""),
        reaches({"endpoint", "purge", "../e1", "--yes"}, 2, "INVALID_ID:../e1: "),
        reaches({"endpoint", "digest", "e1@n1", "--follow"}, 1, "CROSS_NODE_FOLLOW_UNSUPPORTED:e1@n1 "),
        reaches({"endpoint", "access"}, 0, ""),
        reaches({"endpoint", "access", "e1"}, 0, ""),
        reaches({"endpoint", "access", "allow", "e1", "n1"}, 1, "ACCESS_UNKNOWN_NODE: n1 "),
        reaches({"endpoint", "access", "deny", "e1"}, 1, "ACCESS_NO_SUBJECT: "),
        reaches({"endpoint", "access", "remove", "e1"}, 1, "ACCESS_NO_SUBJECT: "),
        reaches({"endpoint", "access", "revoke", "e1", "n1"}, 1, "ACCESS_UNKNOWN_NODE: n1 "),
        reaches({"endpoint", "access", "open", "e1"}, 0, "ACCESS_ALREADY_OPEN:e1 "),
        reaches({"endpoint", "engine-room", "lab", "--adapter", "a"}, 1, "CEREMONY_UNJOINED: subnet 'lab'"),
        reaches({"endpoint", "description"}, 1, "NO_SELF: "),
        reaches({"endpoint", "description", "show", "e1"}, 1, "NO_ENDPOINT:e1"),
        reaches({"endpoint", "description", "set", "blurb"}, 1, "NO_SELF: "),
        reaches({"endpoint", "role"}, 1, "NO_SELF: name an endpoint"),
        reaches({"endpoint", "monic"}, 1, "NO_SELF: name whose monics these are"),
        reaches({"endpoint", "monic", "list"}, 1, "NO_SELF: name whose monics these are (--owner <id>)"),
        reaches({"endpoint", "monic", "add", "--target", "t", "--triggers", "sender:x"}, 1,
                "NO_SELF: name whose monics these are"),
        reaches({"endpoint", "monic", "update", "--target", "t", "--triggers", "sender:x"}, 1,
                "NO_SELF: name whose monics these are"),
        reaches({"endpoint", "monic", "remove", "--target", "t"}, 1, "NO_SELF: name whose monics these are"),
        reaches({"endpoint", "monic", "clone", "t", "--from", "s"}, 1,
                "NO_SELF: name whose monics these are (--to <id>)"),
        reaches({"endpoint", "trust-warning"}, 1, "NO_SELF: name whose trust warning this is"),
        reaches({"endpoint", "trust-warning", "show", "--owner", "a1"}, 0, ""),
        reaches({"endpoint", "trust-warning", "set", "words"}, 1,
                "NO_SELF: name whose trust warning this is"),
        reaches({"endpoint", "trust-warning", "reset"}, 1, "NO_SELF: name whose trust warning this is"),
        // update: bare is the whole update; the release source is a local
        // directory (set below) and the home trusts no release key.
        reaches({"update", "--restart"}, 1, "UPDATE_FETCH_FAIL: no trusted release keys\n"
                                            "UPDATE_COMPOSITE_ABORTED: "),
        reaches({"update", "apply"}, 0, ""),
        reaches({"update", "fetch"}, 1, "UPDATE_FETCH_FAIL: no trusted release keys"),
        any_below({"update", "adapters"}, "adapter update"),
        // node (alias daemon); `node run`, `node start` and `node brain` are below.
        reaches({"node", "stop"}, 0, "DAEMON_NOT_RUNNING"),
        reaches({"node"}, 0, ""),
        reaches({"daemon"}, 0, ""),
        reaches({"node", "status"}, 0, ""),
        reaches({"daemon", "status"}, 0, ""),
        reaches({"node", "access"}, 0, ""),
        reaches({"node", "access", "allow"}, 1, "ACCESS_NO_SUBJECT: "),
        reaches({"node", "access", "deny"}, 1, "ACCESS_NO_SUBJECT: "),
        reaches({"node", "access", "remove"}, 1, "ACCESS_NO_SUBJECT: "),
        reaches({"node", "refresh"}, 1, "DAEMON_NOT_RUNNING: nothing to refresh"),
    };
    return table;
}

TEST(DispatchRows, EveryRowReachesItsHandler) {
    test::BinaryHome home;
    test_support::ScopedEnv release_source("VYN_INSTALL_REPO", "file:///nonexistent/vyn-release-source");
    // `vyn docs` opens the docs with `xdg-open`: a stand-in that opens nothing.
    const auto bin = home.file("bin");
    std::filesystem::create_directories(bin);
    {
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    }
    const char* old_path = ::getenv("PATH");
    test_support::ScopedEnv path("PATH", (bin.string() + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str());
    // Rows run at once in any order: none of them is to be the one that mints the policy.
    home.keep_access_policy();
    const auto& table = rows();
    std::vector<test::Run> runs(table.size());
    // The rows that expect no daemon run first: an api row brings one up.
    std::vector<std::size_t> later;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].err_start.starts_with("DAEMON_NOT_RUNNING") ||
            table[i].err_start.starts_with("ADAPTER_SERVICE_NO_DAEMON"))
            runs[i] = test::run_vyn(table[i].words);
        else
            later.push_back(i);
    }
    // Each run pays the sanitizers' start-up: a few at a time.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (std::size_t k = next++; k < later.size(); k = next++)
                runs[later[k]] = test::run_vyn(table[later[k]].words);
        });
    for (auto& w : workers)
        w.join();
    (void)test::run_vyn({"node", "stop"});

    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        const test::Run& run = runs[i];
        SCOPED_TRACE(::testing::PrintToString(row.words));
        // A row without a handler of its own is a fault of the program (exit 101).
        EXPECT_NE(run.exit_code, 101) << run.err;
        EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("has no handler")));
        if (row.any_below) {
            EXPECT_NE(run.exit_code, 2) << run.err;  // parsed
        } else {
            EXPECT_EQ(run.exit_code, row.code) << run.err;
            EXPECT_TRUE(run.err.starts_with(row.err_start)) << run.err;
        }
    }
    EXPECT_EQ(runs[std::ranges::find(table, Words{"vyn"}, &Row::words) - table.begin()].out, "vyn-core\n");
}

TEST(DispatchRows, NodeRunStartAndBrainReachTheDaemonSide) {
    test::BinaryHome home;
    // A brain with no broker to serve gives up, on the live log.
    auto brain = test::run_vyn({"node", "brain"});
    EXPECT_EQ(brain.exit_code, 1);
    EXPECT_THAT(test_support::read_file(home.home() / "logs" / "daemon.stderr.log"),
                ::testing::HasSubstr("\nBRAIN_EXIT: "));

    auto start = test::run_vyn({"node", "start"});
    EXPECT_EQ(start.exit_code, 0) << start.err;
    EXPECT_THAT(start.err, ::testing::HasSubstr("DAEMON_STARTED\n"));
    auto stop = test::run_vyn({"node", "stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;

    // A home under a regular file: the daemon run fails at once, and says so
    // on its own standard error (a file: on a pipe it would go to the log).
    test_support::ScopedEnv broken("VYN_HOME", home.file("plain/home").c_str());
    { std::ofstream(home.file("plain")) << "not a directory"; }
    const pid_t pid =
        test::spawn_vyn({"node", "run"}, home.file("run.out").string(), home.file("run.err").string());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(test::wait_vyn(pid), 1);
    EXPECT_THAT(test_support::read_file(home.file("run.err")), ::testing::HasSubstr("\nDAEMON_EXIT: "));
}

// A notification the test put in the store is dismissed once, then reported
// gone; an id shaped like SQL touches nothing.
TEST(DispatchRows, NotifDismissThroughTheBinary) {
    test::BinaryHome home;
    std::string id;
    {
        auto db = store::notifs_open(store::notifs_db_path_in(home.home()));
        ASSERT_TRUE(db);
        auto epoch = store::epoch_open_at(store::epoch_path_in(home.home()));
        auto row = store::notif_insert(*db, std::string(64, 'c'), epoch, "lab", "note", "ep-a", "hello",
                                       store::NotifScope::Subnet, std::nullopt, std::nullopt);
        ASSERT_TRUE(row);
        id = row->notif_id;
    }
    // The id is only ever a value: a quoted condition matches no row, and the
    // row stays active.
    const std::string injected = "x' OR '1'='1";
    auto quoted = test::run_vyn({"notif", "dismiss", injected});
    EXPECT_EQ(quoted.exit_code, 1);
    EXPECT_EQ(quoted.err, "UNKNOWN_OR_DISMISSED:" + injected + "\n");

    auto first = test::run_vyn({"notif", "dismiss", id});
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(first.out, "DISMISSED:" + id + "\n");
    EXPECT_EQ(first.err, "");
    auto again = test::run_vyn({"notif", "dismiss", id});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "UNKNOWN_OR_DISMISSED:" + id + "\n");
}

// The two lines of the knock entry that are refused before any handler.
TEST(DispatchRows, KnockRefusalsBeforeAnyHandler) {
    test::BinaryHome home;
    auto both = test::run_vyn({"knock", "redeem", "CODE", "--send-only", "--send-receive"});
    EXPECT_EQ(both.exit_code, 1);
    EXPECT_EQ(both.out, "");
    EXPECT_EQ(both.err,
              "KNOCK_DIRECTIONALITY_BOTH: `vyn knock redeem` takes --send-only or --send-receive, never both "
              "\u2014 they are opposite answers to the same question. Nothing was done\n");
    auto bare = test::run_vyn({"knock", "--send-only", "list"});
    EXPECT_EQ(bare.exit_code, 1);
    EXPECT_TRUE(bare.err.starts_with("KNOCK_BARE_ARGS_WITH_SUBCOMMAND: ")) << bare.err;
    EXPECT_TRUE(bare.err.ends_with(
        "`vyn knock list` takes its own arguments after the subcommand name; nothing was done\n"))
        << bare.err;
    EXPECT_FALSE(std::filesystem::exists(home.home() / "trust"));
}

// Whether `page` ends with the block that starts with `heading` (blank lines
// after it aside).
bool ends_with_block(const std::string& page, std::string_view heading) {
    const auto at = page.rfind(heading);
    if (at == std::string::npos || (at > 0 && page[at - 1] != '\n')) return false;
    const auto blank = page.find("\n\n", at);
    return blank == std::string::npos || page.find_first_not_of('\n', blank) == std::string::npos;
}

// The help pages that end with a glossary, and one that has none.
TEST(DispatchRows, GlossariesEndTheirHelpPages) {
    test::BinaryHome home;
    auto add = test::run_vyn({"endpoint", "monic", "add", "--help"});
    EXPECT_EQ(add.exit_code, 0);
    EXPECT_TRUE(ends_with_block(add.out, "Trigger kinds:\n  sender \u2014 ")) << add.out;

    auto list = test::run_vyn({"endpoint", "monic", "list", "--help"});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_THAT(list.out, ::testing::Not(::testing::HasSubstr("Trigger kinds:")));

    auto allow = test::run_vyn({"node", "access", "allow", "-h"});
    EXPECT_EQ(allow.exit_code, 0);
    EXPECT_TRUE(ends_with_block(allow.out, "Control surfaces:\n  MSG \u2014 ")) << allow.out;
}

}  // namespace vyn::dispatch_rows_e2e_test
