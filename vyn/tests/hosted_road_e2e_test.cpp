// A hosted endpoint's road as a new user walks it, through the built binary on
// a fresh home and a real daemon: a ring to a bound, idle hosted endpoint is
// typed into it as a send is, and its reply ends the ring; a stop ends the
// session as a closing terminal would, so the harness's hangup handler runs
// before anything is killed; a send names a sender without minting it and
// refuses a NUL byte; a relative session program is the adapter's file, never
// the project's; the help and how-to texts say what create, suspend and
// `ready --once` do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "hosted_home.hpp"
#include "run_binary.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/spool.hpp"

namespace vyn::hosted_road_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HostedHome;
using test::run_vyn;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;

TEST(HostedRoadE2e, ARingToAnIdleHostedEndpointIsTypedAndItsReplyEndsTheRing) {
    HostedHome h;
    h.keep_access_policy();
    const auto out = h.file("session.out");
    test::hosted_adapter(h.file("testh"), out);
    ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(h.home()), h.file("testh"), 1));
    auto node = test::start_node();
    ASSERT_EQ(node.exit_code, 0) << node.err;
    ASSERT_TRUE(h.bring_up("ep1"));
    ASSERT_TRUE(eventually([&] { return fs::exists(h.dir("ep1") / ".idle"); }, 30s))
        << read_file(out.string() + ".hook");

    auto ring = std::async(std::launch::async, [] {
        return test::run_vyn_with("ping from the ring\n", {"ring", "ep1", "--from", "alice", "--timeout", "30s"});
    });
    const bool typed =
        eventually([&] { return read_file(out).find("ping from the ring") != std::string::npos; }, 20s);
    EXPECT_TRUE(typed) << read_file(out) << h.log();
    if (typed) {
        auto reply = test::run_vyn_with("pong\n", {"send", "alice", "--from", "ep1"});
        EXPECT_EQ(reply.exit_code, 0) << reply.err;
    }
    auto rang = ring.get();
    EXPECT_EQ(rang.exit_code, 0) << rang.err;
    EXPECT_THAT(rang.out, HasSubstr("pong"));
    EXPECT_THAT(rang.err, ::testing::Not(HasSubstr("QUEUED_NO_REPLY")));
}

TEST(HostedRoadE2e, AStopHangsUpTheSessionFirstSoItsHandlerRuns) {
    HostedHome h;
    h.keep_access_policy();
    const auto out = h.file("session.out");
    // The handler saves its state and leaves, as a harness does on a hangup.
    test::hosted_adapter(h.file("testh"), out,
                         "trap 'echo \"$1 saved on HUP\" >> \"$out.sig\"; exit 0' HUP\n"
                         "trap 'echo \"$1 saved on TERM\" >> \"$out.sig\"; exit 0' TERM");
    ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(h.home()), h.file("testh"), 1));
    auto node = test::start_node();
    ASSERT_EQ(node.exit_code, 0) << node.err;

    for (const std::string verb : {"stop", "shutdown"}) {
        const std::string id = "ep-" + verb;
        auto root = h.bring_up(id);
        ASSERT_TRUE(root);
        ASSERT_TRUE(eventually([&] { return fs::exists(h.dir(id) / ".idle"); }, 30s))
            << read_file(out.string() + ".hook");
        auto ended = run_vyn({"endpoint", verb, id});
        EXPECT_EQ(ended.exit_code, 0) << ended.err;
        EXPECT_FALSE(h.hosts(id)) << verb;
        EXPECT_THAT(read_file(out.string() + ".sig"), HasSubstr(id + " saved on HUP")) << verb << h.log();
        EXPECT_TRUE(eventually([&] { return !sys::pid_alive(*root); }, 10s)) << verb;
    }
}

TEST(HostedRoadE2e, ASendNamesItsSenderWithoutMintingItAndRefusesANulByte) {
    HostedHome h;
    h.keep_access_policy();
    auto ready = run_vyn({"ready", "bob", "--once"});
    ASSERT_EQ(ready.exit_code, 0) << ready.err;

    auto labelled = test::run_vyn_with("hello from alice\n", {"send", "bob", "--from", "alice"});
    EXPECT_EQ(labelled.exit_code, 0) << labelled.err;
    auto plain = test::run_vyn_with("hello from a shell\n", {"send", "bob"});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    // Neither the label nor the shell's "cli" became a directory of this node.
    EXPECT_FALSE(fs::exists(h.dir("alice")));
    EXPECT_FALSE(fs::exists(h.dir("cli")));
    auto gc = run_vyn({"endpoint", "gc"});
    EXPECT_THAT(gc.out + gc.err, ::testing::Not(HasSubstr("alice")));
    EXPECT_EQ(store::spool_count_pending(h.dir("bob")).value_or(0), 2u);

    auto nul = test::run_vyn_with(std::string("before\0after\n", 13), {"send", "bob"});
    EXPECT_EQ(nul.exit_code, 1);
    EXPECT_THAT(nul.err, ::testing::StartsWith("BODY_REFUSED:bob: the message holds a NUL byte"));
    auto rung = test::run_vyn_with(std::string("before\0after\n", 13), {"ring", "bob", "--from", "carol"});
    EXPECT_EQ(rung.exit_code, 1);
    EXPECT_THAT(rung.err, HasSubstr("BODY_REFUSED:bob: "));
    EXPECT_EQ(store::spool_count_pending(h.dir("bob")).value_or(0), 2u);
}

TEST(HostedRoadE2e, ARelativeSessionProgramIsTheAdaptersFileNeverTheProjects) {
    HostedHome h;
    h.keep_access_policy();
    const auto adapter = h.file("testr");
    const auto project = h.file("project");
    fs::create_directories(adapter / "bin");
    fs::create_directories(project / "bin");
    std::ofstream(adapter / "manifest.toml")
        << "[adapter]\nname = \"testr\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n"
           "[session.self]\ncommand = \"bin/session.sh {id}\"\n";
    // The project holds a program of the same relative name: it must not run.
    test::write_executable(project / "bin" / "session.sh",
                        "#!/bin/sh\necho ran > '" + h.file("decoy.ran").string() + "'\nexec sleep 30\n");
    ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(h.home()), adapter, 1));
    auto node = test::start_node();
    ASSERT_EQ(node.exit_code, 0) << node.err;

    auto created = run_vyn({"endpoint", "create", "ep5", "--adapter", "testr", "--cwd", project.string()});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    auto missing = run_vyn({"endpoint", "start", "ep5"});
    EXPECT_NE(missing.exit_code, 0) << missing.err;
    EXPECT_THAT(missing.err, HasSubstr((adapter / "bin" / "session.sh").string()));
    EXPECT_FALSE(fs::exists(h.file("decoy.ran")));
    EXPECT_FALSE(h.hosts("ep5"));

    test::write_executable(adapter / "bin" / "session.sh",
                        "#!/bin/sh\necho \"$PWD\" > '" + h.file("adapter.ran").string() + "'\nexec sleep 30\n");
    auto started = run_vyn({"endpoint", "start", "ep5"});
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_TRUE(eventually([&] { return fs::exists(h.file("adapter.ran")); }, 30s)) << h.log();
    // It runs in the project folder, as the endpoint's session does.
    EXPECT_EQ(read_file(h.file("adapter.ran")), project.string() + "\n");
    EXPECT_FALSE(fs::exists(h.file("decoy.ran")));
}

TEST(HostedRoadE2e, TheTextsSayWhatCreateSuspendAndReadyOnceDo) {
    HostedHome h;
    h.keep_access_policy();
    test::hosted_adapter(h.file("testh"), h.file("session.out"));
    ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(h.home()), h.file("testh"), 1));
    auto node = test::start_node();
    ASSERT_EQ(node.exit_code, 0) << node.err;

    // create mints and brings nothing up, and its help no longer says otherwise.
    auto help = run_vyn({"endpoint", "create", "--help"});
    EXPECT_THAT(help.out, ::testing::Not(HasSubstr("bring its first session up")));
    auto created = run_vyn({"endpoint", "create", "ep6", "--adapter", "testh"});
    EXPECT_EQ(created.exit_code, 0) << created.err;
    EXPECT_FALSE(h.hosts("ep6"));

    // suspend records the rest state and leaves the session running, as its help says.
    auto started = run_vyn({"endpoint", "start", "ep6"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_TRUE(eventually([&] { return h.hosts("ep6"); }, 30s));
    auto suspended = run_vyn({"endpoint", "suspend", "ep6"});
    EXPECT_EQ(suspended.exit_code, 0) << suspended.err;
    EXPECT_THAT(suspended.err, HasSubstr("SUSPENDED:ep6"));
    EXPECT_TRUE(h.hosts("ep6"));
    EXPECT_THAT(run_vyn({"endpoint", "suspend", "--help"}).out, HasSubstr("it does not end a hosted session"));

    // ready --once on an empty spool returns at once, and how-to says so.
    const auto began = std::chrono::steady_clock::now();
    auto once = run_vyn({"ready", "rdy", "--once"});
    EXPECT_EQ(once.exit_code, 0) << once.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    auto how = run_vyn({"how-to", "ready"});
    EXPECT_THAT(how.out + how.err, HasSubstr("--once drains, listens once (a fraction of a second) and exits"));
    EXPECT_THAT(how.out + how.err, ::testing::Not(HasSubstr("waits for one delivery")));
}

}  // namespace vyn::hosted_road_e2e_test
