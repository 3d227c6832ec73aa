// `vyn rc` across two daemons of the built binary on loopback, both in subnet
// "lab": node A watches a shell that node B hosts while B's own controller
// types into it, then takes it over from A and drives it; and a path to one of
// A's files, typed from A into an agent B hosts, reaches that agent as a link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "adapter_scripts.hpp"
#include "pty_screen.hpp"
#include "two_daemons.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/home.hpp"
#include "vyn/testing/test_seams.hpp"

namespace vyn::rc_daemons_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PtyScreen;
using test_support::eventually;
using ::testing::HasSubstr;

const std::string quick_pump = R"({"relay": "disabled", "registry_pump_period_ms": 500, "notif_pump_period_ms": 500})";

std::vector<std::string> environment_of(const test::BinaryHome& h) {
    return test::environment_with(
        {{"VYN_HOME", h.home().string()}, {"XDG_RUNTIME_DIR", (h.home().parent_path() / "run").string()}});
}

std::vector<std::string> rc_on_terminal(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/sh", "-c", "\"$0\" \"$@\"; echo RC_EXIT=$?", VYN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST(RcDaemons, ANodeWatchesThenTakesOverAShellAnotherNodeHosts) {
    test::BinaryHome a;
    a.keep_access_policy();
    ASSERT_NO_FATAL_FAILURE(test::join_lab(a.home()));
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(a, quick_pump));
    {
        test::BinaryHome b;  // its environment holds from here on
        b.keep_access_policy();
        ASSERT_NO_FATAL_FAILURE(test::join_lab(b.home()));
        ASSERT_NO_FATAL_FAILURE(test::start_daemon(b, quick_pump));
        std::string a_node, b_node;
        ASSERT_NO_FATAL_FAILURE(test::meet_in_lab(a, b, a_node, b_node));

        // B hosts "e", a shell, and A's copy of lab's registry comes to name B for it.
        const auto adapter = b.file("testsh");
        fs::create_directories(adapter);
        std::ofstream(adapter / "manifest.toml")
            << "[adapter]\nname = \"testsh\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n[session.self]\n"
               "command = \"env PS1=READY$ TERM=xterm bash --norc --noprofile -i\"\n";
        ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(b.home()), adapter, 1));
        ASSERT_EQ(test::run_vyn({"endpoint", "create", "e", "--adapter", "testsh", "--subnet", "lab"}).exit_code, 0);
        auto started = test::run_vyn({"endpoint", "start", "e"});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        ASSERT_TRUE(eventually([&] { return test::registry_lists(a.home(), "e", b_node); }, 120s))
            << test::logs_of(a.home()) << test::logs_of(b.home());

        const std::string target = "e@" + b_node.substr(0, 8);
        {
            PtyScreen viewer(rc_on_terminal({"rc", target, "--view"}), {24, 80}, environment_of(a));
            ASSERT_TRUE(viewer.wait_for("READY$")) << viewer.text() << test::logs_of(b.home());

            // B's own controller types; A sees it.
            PtyScreen local(rc_on_terminal({"rc", "e"}), {24, 80}, environment_of(b));
            ASSERT_TRUE(local.wait_for("READY$")) << local.text();
            local.type("echo cross-$((4*5))\r");
            ASSERT_TRUE(viewer.wait_for("cross-20")) << viewer.text();
            viewer.type("\x02" "d");
            ASSERT_TRUE(viewer.wait_for("[detached \u2014 '" + target + "' still running]")) << viewer.text();
            ASSERT_TRUE(viewer.wait_for("RC_EXIT=0")) << viewer.text();

            // A takes it over: B's controller is displaced by A's node, and A drives.
            PtyScreen taker(rc_on_terminal({"rc", target, "--take"}), {24, 80}, environment_of(a));
            ASSERT_TRUE(local.wait_for("[displaced \u2014 'e' was taken over by " + a_node + "]"))
                << local.text() << test::logs_of(b.home());
            ASSERT_TRUE(taker.wait_for("cross-20")) << taker.text();
            taker.type("echo from-a-$((1+1))\r");
            ASSERT_TRUE(taker.wait_for("from-a-2")) << taker.text() << test::logs_of(b.home());
            taker.type("\x02" "d");
            ASSERT_TRUE(taker.wait_for("RC_EXIT=0")) << taker.text();
        }
        // A's attachments named B's node and no local session.
        const auto establish = test_support::read_file(a.home() / "logs" / "obs" / "rc-establish.log");
        EXPECT_THAT(establish, ::testing::ContainsRegex("RC_ESTABLISH est_seq=0 endpoint=e@[0-9a-f]{8} "
                                                        "intent=viewer conn=[0-9]+ session=0 stream=[0-9]+ "
                                                        "remote=[^-]"));
        EXPECT_THAT(establish, HasSubstr(" intent=take "));
        test::stop_daemon(b, /*force=*/true);
    }
    test::stop_daemon(a);
}

// A harness that hands each line the person typed to the now-signal feed, as a
// turn hook does, and shows the agent the feed's fetch lines (also kept in `out`).
void feed_adapter(const fs::path& dir, const fs::path& out) {
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml")
        << "[adapter]\nname = \"testp\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n"
           "[session.self]\ncommand = \"session.sh {id}\"\n"
           "[env.QAV_SESSION_ID]\ndirection = \"inject\"\nvalue = \"{session_id}\"\n";
    test::write_executable(dir / "session.sh", fmt::format(R"SH(#!/bin/sh
out='{0}'
'{1}' api bind "$1" >> "$out.hook" 2>&1
'{1}' api state idle "$1" >> "$out.hook" 2>&1
printf 'READY$ '
while IFS= read -r line; do
  '{1}' api now-signal "$1" --session "$QAV_SESSION_ID" --user-input "$line" > "$out.turn" 2>> "$out.hook"
  grep '^vyn fetch ' "$out.turn" | tee -a "$out"
  printf 'READY$ '
done
)SH",
                                                           out.string(), VYN_BINARY));
}

// A path to a file of node A, typed by A's controller into an agent that node
// B hosts, reaches that agent as a link, and the link fetches A's file on B.
TEST(RcDaemons, APathTypedFromAnotherNodeReachesTheAgentAsALinkItFetches) {
    // Two daemons on one machine each serve their docs and links on a port
    // of their own only where the test seam picks them.
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_EPHEMERAL_ADVISORY_PORTS");
    test::BinaryHome a;
    a.keep_access_policy();
    // Two computers, two names: a served link names the node that serves it.
    test_support::ScopedEnv a_name("COMPUTERNAME", "node-a");
    ASSERT_NO_FATAL_FAILURE(test::join_lab(a.home()));
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(a, quick_pump));
    const auto notes = a.file("notes.txt");
    std::ofstream(notes) << "hello from A\n";
    {
        test::BinaryHome b;  // its environment holds from here on
        test_support::ScopedEnv b_name("COMPUTERNAME", "node-b");
        b.keep_access_policy();
        ASSERT_NO_FATAL_FAILURE(test::join_lab(b.home()));
        ASSERT_NO_FATAL_FAILURE(test::start_daemon(b, quick_pump));
        std::string a_node, b_node;
        ASSERT_NO_FATAL_FAILURE(test::meet_in_lab(a, b, a_node, b_node));

        const auto agent_out = b.file("agent.out");
        feed_adapter(b.file("testp"), agent_out);
        ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(b.home()), b.file("testp"), 1));
        ASSERT_EQ(test::run_vyn({"endpoint", "create", "e", "--adapter", "testp", "--subnet", "lab"}).exit_code, 0);
        auto started = test::run_vyn({"endpoint", "start", "e"});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        ASSERT_TRUE(eventually([&] { return test::registry_lists(a.home(), "e", b_node); }, 120s))
            << test::logs_of(a.home()) << test::logs_of(b.home());

        const std::string target = "e@" + b_node.substr(0, 8);
        const auto helper_log = b.home() / "qavery" / "e" / "helper-fetch.jsonl";
        PtyScreen rc(rc_on_terminal({"rc", target}), {24, 100},
                     test::environment_with({{"VYN_HOME", a.home().string()},
                                             {"XDG_RUNTIME_DIR", (a.home().parent_path() / "run").string()},
                                             {"COMPUTERNAME", "node-a"}}));
        ASSERT_TRUE(rc.wait_for("READY$")) << rc.text() << test::logs_of(b.home());
        rc.type("please read " + notes.string() + "\r");
        ASSERT_TRUE(eventually([&] { return fs::exists(helper_log); }, 30s))
            << rc.text() << test_support::read_file(agent_out.string() + ".hook") << test::logs_of(b.home())
            << test::logs_of(a.home());
        // The agent's next turn carries the link.
        rc.type("next\r");
        ASSERT_TRUE(eventually([&] { return test_support::read_file(agent_out).starts_with("vyn fetch http://"); },
                               20s))
            << rc.text() << test_support::read_file(agent_out.string() + ".hook");
        const auto fetch_line = test_support::read_file(agent_out);
        const std::string url = fetch_line.substr(10, fetch_line.find('\n') - 10);
        EXPECT_TRUE(rc.wait_for("vyn fetch " + url)) << rc.text();
        rc.type("\x02" "d");
        ASSERT_TRUE(rc.wait_for("RC_EXIT=0")) << rc.text();

        const auto dest = b.file("fetched.txt");
        auto fetched = test::run_vyn({"fetch", url, dest.string()});
        EXPECT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err << test::logs_of(a.home());
        EXPECT_EQ(test_support::read_file(dest), "hello from A\n");
        test::stop_daemon(b, /*force=*/true);
    }
    test::stop_daemon(a);
}

}  // namespace
}  // namespace vyn::rc_daemons_e2e_test
