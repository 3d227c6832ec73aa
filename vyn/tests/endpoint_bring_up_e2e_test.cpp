// An endpoint's life through the built binary on a fresh home and a real
// daemon: created, started under a harness adapter whose session binds and
// reports idle as a harness hook does, sent a message, refused a duplicate
// session on resume, marked to auto-start, and brought up again by the daemon
// after a forced stop and a start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "adapter_scripts.hpp"
#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/home.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::endpoint_bring_up_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_vyn;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;

// A harness adapter: its session binds and reports idle through the api verbs,
// then appends every line it reads to `out`; its translation program types
// each event's line, quotes and backslashes taken out, and presses Enter.
void write_adapter(const fs::path& dir, const std::string& name, const fs::path& out) {
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml") << fmt::format(
        "[adapter]\nname = \"{}\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n"
        "[session.self]\ncommand = \"session.sh {{id}}\"\n"
        "[env.QAV_SESSION_ID]\ndirection = \"inject\"\nvalue = \"{{session_id}}\"\n"
        "[message-idle-translation-binary]\ncommand = \"translate.sh\"\n",
        name);
    test::write_executable(dir / "session.sh", fmt::format(R"SH(#!/bin/sh
out='{0}'
'{1}' api bind "$1" >> "$out.hook" 2>&1
'{1}' api state idle "$1" >> "$out.hook" 2>&1
while IFS= read -r line; do
  printf 'line %s\n' "$line" >> "$out"
done
)SH",
                                                 out.string(), VYN_BINARY));
    test::write_executable(dir / "translate.sh", std::string(test::echo_translation_program));
}

class BringUpHome : public test::BinaryHome {
  public:
    ~BringUpHome() { (void)run_vyn({"node", "stop", "--force"}); }
    // The endpoints the broker lists; none when it does not answer.
    std::vector<std::string> hosted() const {
        std::vector<std::string> out;
        auto client = wire::broker_connect(daemon::daemon_socket_name_in(home(), daemon::DaemonSocket::Broker),
                                           wire::now_unix_ms());
        if (!client) return out;
        auto sessions = wire::broker_sessions(*client);
        if (!sessions) return out;
        for (const auto& s : *sessions) out.push_back(s.endpoint);
        return out;
    }
    bool hosts(const std::string& id) const { return std::ranges::count(hosted(), id) == 1; }
    std::string log() const { return read_file(home() / "logs" / "daemon.stderr.log"); }
};

TEST(EndpointBringUpE2e, CreateStartSendResumeAndAutoStartAcrossARestart) {
    BringUpHome h;
    h.keep_access_policy();
    const auto out = h.file("session.out");
    write_adapter(h.file("testh"), "testh", out);
    const auto adapters = store::adapters_dir_in(h.home());
    auto added = runtime::registry::registry_add(adapters, h.file("testh"), 1);
    ASSERT_TRUE(added) << added.error().text();
    auto started = test::start_node();
    ASSERT_EQ(started.exit_code, 0) << started.err;

    auto created = run_vyn({"endpoint", "create", "ep1", "--adapter", "testh"});
    EXPECT_EQ(created.exit_code, 0) << created.err;
    EXPECT_EQ(created.err,
              "ENDPOINT_CREATED:ep1 adapter=testh (bring it up with vyn endpoint start ep1, or go straight to it "
              "with vyn go ep1)\n");

    auto start = run_vyn({"endpoint", "start", "ep1"});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(start.err, m,
                                 std::regex("ENDPOINT_RUN:ep1 adapter=testh session=([0-9a-f]{16}) pid=(\\d+)\n"
                                            "ENDPOINT_RUN_STARTED:ep1 \\(attach with vyn rc ep1\\)\n")))
        << start.err;
    EXPECT_TRUE(h.hosts("ep1"));
    // The session bound and reported idle: a message reaches it through its translation program.
    ASSERT_TRUE(eventually([&] { return read_file(out.string() + ".hook").find("BOUND:ep1") != std::string::npos; },
                           30s))
        << read_file(out.string() + ".hook") << h.log();
    ASSERT_TRUE(eventually([&] { return fs::exists(h.home() / "qavery" / "ep1" / ".idle"); }, 30s))
        << read_file(out.string() + ".hook");
    auto sent = test::run_vyn_with("hello\n", {"send", "ep1"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.err, "SENT:ep1\n");
    EXPECT_TRUE(eventually([&] { return read_file(out).find("hello") != std::string::npos; }, 30s))
        << read_file(out) << h.log();

    // Only the provisional id is on record, and a session is live: no duplicate.
    auto resume = run_vyn({"endpoint", "resume", "ep1"});
    EXPECT_EQ(resume.exit_code, 1);
    EXPECT_EQ(resume.err,
              "RESUME_NO_HARNESS_SESSION:ep1: no harness-reported session to resume (only a spawn provisional on "
              "record) — starting a FRESH session\n"
              "ENDPOINT_CREATE_CONFLICT:ep1: a live session already exists — no session was created (attach with "
              "vyn rc ep1, or open it with vyn go ep1)\n");
    auto again = run_vyn({"endpoint", "start", "ep1"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_THAT(again.err, ::testing::StartsWith("ENDPOINT_CREATE_CONFLICT:ep1: "));
    EXPECT_EQ(h.hosted(), std::vector<std::string>{"ep1"});

    // Two harness adapters: creation without --adapter names both and writes nothing.
    write_adapter(h.file("other"), "other", h.file("other.out"));
    ASSERT_TRUE(runtime::registry::registry_add(adapters, h.file("other"), 1));
    auto unsettled = run_vyn({"endpoint", "create", "ep2"});
    EXPECT_EQ(unsettled.exit_code, 2);
    EXPECT_EQ(unsettled.err, "ADAPTER_UNSETTLED:ep2: name one with --adapter — this node has: other, testh\n");
    EXPECT_FALSE(fs::exists(h.home() / "qavery" / "ep2"));

    auto saved = run_vyn({"endpoint", "auto-start", "ep1"});
    EXPECT_EQ(saved.exit_code, 0) << saved.err;
    EXPECT_EQ(saved.err, "ENDPOINT_AUTOSTART_SAVED:ep1 adapter=testh\n");
    auto resaved = run_vyn({"endpoint", "auto-start", "ep1"});
    EXPECT_EQ(resaved.err, "ENDPOINT_AUTOSTART_SAVED:ep1 adapter=testh (replaced prior entry)\n");

    auto stop = run_vyn({"node", "stop", "--force"});
    ASSERT_EQ(stop.exit_code, 0) << stop.err;
    // Under the operator stop the bring-up does not start a daemon.
    auto declined = run_vyn({"endpoint", "start", "ep1"});
    EXPECT_EQ(declined.exit_code, 1);
    EXPECT_THAT(declined.err, HasSubstr("ENDPOINT_RUN_DAEMON_FAIL:ep1: daemon stopped by operator — vyn node start "
                                        "to resume\n"));
    auto restarted = test::start_node();
    ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
    EXPECT_TRUE(eventually([&] { return h.hosts("ep1"); }, 60s)) << h.log();
}

TEST(EndpointBringUpE2e, RefusalsWriteNothing) {
    test::BinaryHome h;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"endpoint", "start", "ghost"},
         2,
         "NO_SUCH_ENDPOINT:ghost: endpoint start works on an endpoint that already exists — mint this one with vyn "
         "endpoint create ghost, or check the spelling with vyn endpoint list\n"},
        {{"endpoint", "create", "ep1"},
         2,
         "NO_HARNESS_ADAPTER:ep1: this node has no registered harness adapter to run a session under (vyn adapter "
         "list)\n"},
        {{"endpoint", "auto-start", "engine-room", "--off"}, 2, ""},
        {{"endpoint", "auto-start", "ghost", "--off"}, 0, "ENDPOINT_AUTOSTART_NOT_SET:ghost: nothing to clear\n"},
    };
    for (const auto& c : cases) {
        auto run = run_vyn(c.args);
        EXPECT_EQ(run.exit_code, c.code) << run.err;
        if (!c.err.empty())
            EXPECT_EQ(run.err, c.err);
        else
            EXPECT_THAT(run.err, ::testing::StartsWith("ENDPOINT_AUTOSTART_RESERVED_ID:engine-room: "));
    }
    auto bad = run_vyn({"endpoint", "resume", "a/b"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_THAT(bad.err, ::testing::StartsWith("INVALID_ID:a/b: "));
    EXPECT_FALSE(fs::exists(h.home() / "qavery"));

    // A daemon.json that does not parse is never replaced.
    std::ofstream(h.home() / "daemon.json") << "{not json";
    fs::create_directories(h.home() / "qavery" / "ep1");
    auto refused = run_vyn({"endpoint", "auto-start", "ep1", "--off"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.err, ::testing::StartsWith("ENDPOINT_AUTOSTART_SAVE_FAIL:ep1: "));
    EXPECT_EQ(read_file(h.home() / "daemon.json"), "{not json");
}

}  // namespace vyn::endpoint_bring_up_e2e_test
