// `vyn endpoint suspend|wake` and `vyn go` through the built binary: on a
// session the daemon hosts, on records a test writes, and (without any
// daemon) the refusals and the registry's answers that end before any dial.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::wake_suspend_go_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_vyn;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;

// What `vyn rc` prints when its input (here /dev/null) ends at once.
std::string detached_text(const std::string& id) {
    return "\r\n[detached \u2014 '" + id + "' still running]\n";
}

void write_script(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

// A harness adapter whose session binds through the api verbs and then reads
// its input until it is closed.
void write_adapter(const fs::path& dir, const std::string& name, const fs::path& out) {
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml") << fmt::format(
        "[adapter]\nname = \"{}\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n"
        "[session.self]\ncommand = \"session.sh {{id}}\"\n"
        "[env.QAV_SESSION_ID]\ndirection = \"inject\"\nvalue = \"{{session_id}}\"\n",
        name);
    write_script(dir / "session.sh", fmt::format(R"SH(#!/bin/sh
'{1}' api bind "$1" >> '{0}' 2>&1
'{1}' api state idle "$1" >> '{0}' 2>&1
while IFS= read -r line; do :; done
)SH",
                                                 out.string(), VYN_BINARY));
}

class HostedHome : public test::BinaryHome {
  public:
    ~HostedHome() { (void)run_vyn({"node", "stop", "--force"}); }
    bool hosts(const std::string& id) const {
        auto client = wire::broker_connect(daemon::daemon_socket_name_in(home(), daemon::DaemonSocket::Broker),
                                           wire::now_unix_ms());
        if (!client) return false;
        auto sessions = wire::broker_sessions(*client);
        if (!sessions) return false;
        return std::ranges::count_if(*sessions, [&](const auto& s) { return s.endpoint == id; }) == 1;
    }
    fs::path dir_of(const std::string& id) const { return store::endpoint_root_dir_in(home()) / id; }
    std::string log() const { return read_file(home() / "logs" / "daemon.stderr.log"); }
};

TEST(WakeSuspendGoE2e, AHostedSessionSuspendsWakesAndIsGoneTo) {
    HostedHome h;
    h.keep_access_policy();
    const auto hook = h.file("session.hook");
    write_adapter(h.file("testh"), "testh", hook);
    ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(h.home()), h.file("testh"), 1));
    auto started = test::start_node();
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_EQ(run_vyn({"endpoint", "create", "ep1", "--adapter", "testh"}).exit_code, 0);
    auto start = run_vyn({"endpoint", "start", "ep1"});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    ASSERT_TRUE(eventually([&] { return read_file(hook).find("BOUND:ep1") != std::string::npos; }, 60s))
        << read_file(hook) << h.log();

    auto suspend = run_vyn({"endpoint", "suspend", "ep1"});
    EXPECT_EQ(suspend.exit_code, 0);
    EXPECT_EQ(suspend.err, "SUSPENDED:ep1 (Active -> Suspended)\n");
    EXPECT_EQ(store::info_read(h.dir_of("ep1"))->rest_state, "suspended");
    auto again = run_vyn({"endpoint", "suspend", "ep1"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.err, "NO_EDGE:ep1 (already in the target state)\n");

    ASSERT_TRUE(store::info_set_host_error(h.dir_of("ep1"), "resume template failed"));
    auto wake = run_vyn({"endpoint", "wake", "ep1"});
    EXPECT_EQ(wake.exit_code, 0);
    EXPECT_EQ(wake.err,
              "WOKE:ep1 (Suspended -> Active)\n"
              "  note: the daemon could not resume this endpoint — resume template failed\n");
    auto awake = run_vyn({"endpoint", "wake", "ep1"});
    EXPECT_EQ(awake.err,
              "NO_EDGE:ep1 (already in the target state)\n"
              "  note: the daemon could not resume this endpoint — resume template failed\n");

    // Live and nobody at the controls: go attaches, and the input's end detaches.
    auto go = run_vyn({"go", "ep1"});
    EXPECT_EQ(go.exit_code, 0) << go.err;
    EXPECT_EQ(go.err, "");
    EXPECT_EQ(go.out, detached_text("ep1"));
    // Someone takes the controls, and a script cannot confirm a kick: nothing attached.
    const auto socket = daemon::daemon_socket_name_in(h.home(), daemon::DaemonSocket::Broker);
    auto controller = wire::broker_connect_with_reader(socket, wire::now_unix_ms(), 30s, true);
    ASSERT_TRUE(controller) << controller.error().text();
    auto sessions = wire::broker_sessions(*controller);
    ASSERT_TRUE(sessions);
    auto held = std::ranges::find_if(*sessions, [](const auto& s) { return s.endpoint == "ep1"; });
    ASSERT_NE(held, sessions->end());
    ASSERT_TRUE(wire::broker_subscribe_control(*controller, held->session_id, 0));
    // The broker stamps the record whenever it lists its sessions.
    ASSERT_TRUE(eventually(
        [&] {
            auto lister = wire::broker_connect(socket, wire::now_unix_ms());
            if (lister) (void)wire::broker_sessions(*lister);
            auto record = store::info_read(h.dir_of("ep1"));
            return record && record->controlled;
        },
        20s));
    auto controlled = run_vyn({"go", "ep1"});
    EXPECT_EQ(controlled.exit_code, 0);
    EXPECT_THAT(controlled.err, ::testing::StartsWith("GO_CONTROLLED:ep1: someone is at its controls"));
    EXPECT_THAT(controlled.err,
                HasSubstr(" and there is no terminal here to confirm a kick — take it deliberately with `vyn rc ep1 "
                          "--take`, or watch without disturbing them with `vyn rc ep1 --view`\n"));
    EXPECT_EQ(std::ranges::count(controlled.err, '\n'), 1) << controlled.err;

    // Created, never run: go brings it up, then attaches; the session stays after the detach.
    // A live-host pass in between finds the unbound record without a session
    // and suspends it, and go wakes it first.
    ASSERT_EQ(run_vyn({"endpoint", "create", "ep2", "--adapter", "testh"}).exit_code, 0);
    auto fresh = run_vyn({"go", "ep2"});
    EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
    EXPECT_TRUE(std::regex_match(fresh.err, std::regex("(WOKE:ep2 \\(Suspended -> Active\\)\n)?"
                                                       "ENDPOINT_RUN:ep2 adapter=testh session=[0-9a-f]{16} "
                                                       "pid=\\d+\n")))
        << fresh.err;
    EXPECT_EQ(fresh.out, detached_text("ep2"));
    EXPECT_TRUE(h.hosts("ep2")) << h.log();

    // Suspended and never run: go wakes it, then brings it up. A live-host
    // pass in between may have judged the unbound record first, which the
    // wake then reports as its starting state.
    ASSERT_EQ(run_vyn({"endpoint", "create", "ep4", "--adapter", "testh"}).exit_code, 0);
    ASSERT_TRUE(store::info_set_rest_state(h.dir_of("ep4"), "suspended", std::nullopt));
    auto rested = run_vyn({"go", "ep4"});
    EXPECT_EQ(rested.exit_code, 0) << rested.err;
    EXPECT_TRUE(std::regex_match(rested.err, std::regex("WOKE:ep4 \\((Dormant|Suspended) -> Active\\)\n"
                                                        "ENDPOINT_RUN:ep4 adapter=testh session=[0-9a-f]{16} "
                                                        "pid=\\d+\n")))
        << rested.err;
    EXPECT_TRUE(h.hosts("ep4")) << h.log();

    // Suspended, and its wake cannot write the record: the wake's code, nothing started.
    const auto ep3 = h.dir_of("ep3");
    fs::create_directories(ep3);
    auto record = store::info_json_new("ep3", "2026-01-01T00:00:00Z", 1, "", "live_agent");
    record.status = "online";
    record.adapter = "testh";
    record.rest_state = "suspended";
    ASSERT_TRUE(store::info_write_locked(ep3, record));
    // A lock that cannot be opened: every write of the record fails.
    fs::remove(ep3 / ".info.lock");
    fs::create_directories(ep3 / ".info.lock");
    auto stuck = run_vyn({"go", "ep3"});
    EXPECT_EQ(stuck.exit_code, 1);
    EXPECT_THAT(stuck.err, ::testing::StartsWith("WOKE_FAIL:ep3: persist rest state: "));
    EXPECT_EQ(stuck.err.find("ENDPOINT_RUN"), std::string::npos) << stuck.err;
    EXPECT_FALSE(h.hosts("ep3"));
}

// A live-host pass that comes between `endpoint create` and `endpoint start`
// finds the unbound record without a session and marks it suspended; the
// session started after it runs, so it must not stay suspended.
TEST(WakeSuspendGoE2e, AStartAfterTheHostSuspendedTheNewEndpointRunsAwake) {
    HostedHome h;
    h.keep_access_policy();
    const auto hook = h.file("session.hook");
    write_adapter(h.file("testh"), "testh", hook);
    ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(h.home()), h.file("testh"), 1));
    auto started = test::start_node();
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_EQ(run_vyn({"endpoint", "create", "ep5", "--adapter", "testh"}).exit_code, 0);
    ASSERT_TRUE(eventually(
        [&] {
            auto record = store::info_read(h.dir_of("ep5"));
            return record && record->status == "offline" && record->rest_state == "suspended";
        },
        60s))
        << h.log();

    auto start = run_vyn({"endpoint", "start", "ep5"});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    ASSERT_TRUE(eventually([&] { return read_file(hook).find("BOUND:ep5") != std::string::npos; }, 60s))
        << read_file(hook) << h.log();
    // The bind prints its line before the verb stamps the record online.
    ASSERT_TRUE(eventually(
        [&] {
            auto record = store::info_read(h.dir_of("ep5"));
            return record && record->status == "online";
        },
        60s))
        << h.log();
    EXPECT_EQ(store::info_read(h.dir_of("ep5"))->rest_state, "active");
    auto suspend = run_vyn({"endpoint", "suspend", "ep5"});
    EXPECT_EQ(suspend.exit_code, 0);
    EXPECT_EQ(suspend.err, "SUSPENDED:ep5 (Active -> Suspended)\n");
    EXPECT_TRUE(h.hosts("ep5")) << h.log();
}

void write_registry(const fs::path& home, const std::vector<std::pair<std::string, net::registry::Status>>& held) {
    net::registry::SubnetRegistry reg;
    for (const auto& [label, status] : held) {
        net::registry::Instance instance;
        instance.node = std::string(64, label.back());
        instance.status = status;
        instance.epoch = 1;
        instance.node_label = label;
        reg.by_id["ep9"].push_back(instance);
    }
    const auto dir = store::registry_dir_in(home);
    fs::create_directories(dir);
    std::ofstream(dir / "lab.json") << net::registry::subnet_registry_file_text(reg);
}

TEST(WakeSuspendGoE2e, AnswersThatNeedNoDaemon) {
    test::BinaryHome h;
    using S = net::registry::Status;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, S>> held;
        int code;
        std::string err;
    };
    const std::vector<Case> cases{
        {{"endpoint", "suspend", "ep9"},
         {{"box-b", S::Active}, {"box-c", S::Active}},
         1,
         "several nodes hold 'ep9' — pick one: ep9@box-b, ep9@box-c\n"},
        {{"endpoint", "suspend", "ep9"},
         {{"box-b", S::Suspended}, {"box-c", S::Suspended}},
         0,
         "SUSPENDED:ep9 — already suspended at box-b, box-c\n"},
        {{"endpoint", "wake", "ep9"},
         {{"box-b", S::Suspended}, {"box-c", S::Active}},
         0,
         "WOKE:ep9 — already awake at box-c\n"},
        {{"endpoint", "wake", "ghost"}, {}, 1, "NO_ENDPOINT:ghost: no instance in any visible subnet\n"},
        {{"go", "ghost"},
         {},
         2,
         "NO_SUCH_ENDPOINT:ghost: nothing here by that name — mint it with vyn endpoint create ghost, or check "
         "the spelling with vyn endpoint list\n"},
        {{"endpoint", "wake", "../x"}, {}, 2, "INVALID_ID:../x: endpoint id has a disallowed character '.' at position 0 (allowed: A-Z a-z 0-9 - _ and "
         "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)\n"},
        {{"endpoint", "suspend", "ep9@"}, {}, 2, "INVALID_ID:ep9@: invalid node qualifier: endpoint id must not be empty\n"},
        {{"go", "ep9@a/b"},
         {},
         2,
         "INVALID_ID:ep9@a/b: invalid node qualifier: endpoint id has a disallowed character '/' at position 1 "
         "(allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)\n"},
        {{"rc", "engine-room"},
         {},
         1,
         "RC_FAIL:engine-room: 'engine-room' asks for a bring-up code and stdin is not a terminal \u2014 pass --code "
         "<CODE> (the subnet's current member or admin code)\n"},
        // No daemon: guidance on standard output, nothing on standard error.
        {{"rc", "ep1", "--code", "123456"}, {}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        write_registry(h.home(), c.held);
        auto run = run_vyn(c.args);
        EXPECT_EQ(run.exit_code, c.code);
        EXPECT_EQ(run.err, c.err);
    }
    // None of these started a daemon or made an endpoint.
    EXPECT_FALSE(h.daemon_pid());
    EXPECT_FALSE(fs::exists(store::endpoint_root_dir_in(h.home())));
}

}  // namespace
}  // namespace vyn::wake_suspend_go_e2e_test
