// The live-agent host against a scripted broker in a temporary home: the
// census and its connection lines over the connection's life; the restart
// resume's choice per record and its lines; the wake of an active live agent
// and each way it can end; neither resume over a stop under way; a live agent
// whose adapter is not registered; the reap of a finished worker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vyn/hubs/livehost/live_host.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/custody/resume_custody.hpp"
#include "vyn/store/custody/stop_intent.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/fake_broker.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::hubs::livehost::live_host_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::hubs::FakeBroker;

std::string socket_name(std::string_view tag) {
    static test_support::TempDir dir;
    static int n = 0;
    return (dir.path / fmt::format("{}-{}.sock", tag, ++n)).string();
}

wire::SessionInfo session_of(std::string endpoint) {
    wire::SessionInfo info;
    info.session_id = 1;
    info.endpoint = std::move(endpoint);
    return info;
}

class LiveHost : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto src = home_.path / "src-testa";
        fs::create_directories(src);
        std::ofstream(src / "manifest.toml")
            << "[adapter]\nname = \"testa\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n"
               "[session.self]\ncommand = \"run.sh {id} fresh {session_id}\"\n"
               "[session.resume]\ncommand = \"run.sh {id} resume {session_id}\"\n";
        std::ofstream(src / "run.sh") << "#!/bin/sh\n";
        ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(home_.path), src, 1));
    }
    fs::path root() const { return store::endpoint_root_dir_in(home_.path); }
    fs::path endpoint(const std::string& id, const std::function<void(store::InfoJson&)>& shape,
                      std::optional<store::SessionEntry> ledger = std::nullopt) {
        const auto dir = root() / id;
        EXPECT_TRUE(store::create_private_dirs(dir));
        auto record = store::info_json_new(id, "1", 1, "s-" + id, "agent");
        record.status = "online";
        record.controllable = true;
        shape(record);
        EXPECT_TRUE(store::info_write_locked(dir, record));
        if (ledger) {
            EXPECT_TRUE(store::sessions_log_append(dir, *ledger));
        }
        return dir;
    }
    static store::SessionEntry ledger(std::string session, std::optional<std::string> adapter) {
        store::SessionEntry entry;
        entry.ts = "2026-01-01T00:00:00Z";
        entry.session_id = std::move(session);
        entry.adapter = std::move(adapter);
        entry.cwd = "/tmp";
        return entry;
    }
    LiveHostEnv env(const std::string& socket) {
        LiveHostEnv e;
        e.home = home_.path;
        e.broker_socket = socket;
        e.out = [this](std::string_view line) { lines_.emplace_back(line); };
        return e;
    }
    std::vector<std::string> lines_with(std::string_view needle) const {
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    test_support::TempDir home_;
    test_support::ScopedEnv vyn_home_{"VYN_HOME", home_.path.c_str()};
    std::vector<std::string> lines_;
};

// A broker that answers the first "sessions" of one connection, reads the
// second and closes without an answer, then stops listening.
class OneAnswerBroker {
  public:
    explicit OneAnswerBroker(std::string name) : name_(std::move(name)) {
        auto listener = wire::transport_listen(name_);
        if (!listener) throw std::runtime_error(listener.error().text());
        listener_.emplace(std::move(*listener));
        thread_ = std::thread([this] {
            auto conn = listener_->accept();
            if (!conn || !wire::recv_hello(*conn, wire::Role::Brain)) return;
            if (!wire::read_frame(*conn)) return;
            wire::SessionsReply reply;
            reply.sessions = {session_of("b"), session_of("a")};
            reply.bringing_up = {"c"};
            (void)wire::write_frame(*conn, wire::envelope_of<wire::kind::SessionsReply>(reply));
            (void)wire::read_frame(*conn);
        });
    }
    ~OneAnswerBroker() { stop(); }
    void stop() {
        if (listener_) listener_->shutdown();
        if (thread_.joinable()) thread_.join();
        listener_.reset();
    }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::optional<wire::Listener> listener_;
    std::thread thread_;
};

TEST_F(LiveHost, TheCensusKeepsItsConnectionUntilAQueryFails) {
    OneAnswerBroker broker(socket_name("census"));
    CensusState state;
    auto out = [this](std::string_view line) { lines_.emplace_back(line); };
    // The sessions and the bring-ups, in order, once each.
    auto first = live_session_census(state, broker.name(), out);
    ASSERT_TRUE(first) << first.error();
    EXPECT_THAT(*first, ElementsAre("a", "b", "c"));
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_THAT(lines_[0], MatchesRegex("BRAIN_CONN_OPEN: caller=livehost-session-query reason=initial-query "
                                        "policy=reuse-until-query-error wall_ms=[0-9]+ mono_ms=[0-9]+"));
    // The second query goes over the same connection, which the broker closes.
    EXPECT_FALSE(live_session_census(state, broker.name(), out));
    broker.stop();
    EXPECT_FALSE(live_session_census(state, broker.name(), out));
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_THAT(lines_[1],
                StartsWith("BRAIN_CONN_RETIRED: caller=livehost-session-query reason=query-error kind="));
    EXPECT_THAT(lines_[2], StartsWith("BRAIN_CONN_OPEN_FAIL: caller=livehost-session-query "
                                      "reason=previous-query-error kind="));
    EXPECT_THAT(lines_[2], MatchesRegex(".* wall_ms=[0-9]+ mono_ms=[0-9]+"));
    EXPECT_TRUE(state.had_query_error);
    EXPECT_FALSE(state.connection);
    EXPECT_EQ(state.last_error, std::nullopt);  // kept only under the gate's directory
}

TEST_F(LiveHost, TheRestartResumeTakesOnlyTheOnlineHostedEndpointsNoSessionHolds) {
    FakeBroker broker(socket_name("restart"), {session_of("held-by-broker")});
    endpoint(
        "resumable", [](auto&) {}, ledger("harness-1", "testa"));
    endpoint(
        "provisional", [](auto&) {}, ledger("0123456789abcdef", "testa"));
    endpoint(
        "held-by-broker", [](auto&) {}, ledger("harness-2", "testa"));
    endpoint(
        "outside", [](auto& r) { r.controllable = false; }, ledger("harness-3", "testa"));
    endpoint(
        "offline", [](auto& r) { r.status = "offline"; }, ledger("harness-4", "testa"));
    endpoint("no-ledger", [](auto&) {});
    endpoint(
        "no-adapter", [](auto&) {}, ledger("harness-5", std::nullopt));
    const auto custody = endpoint(
        "in-custody", [](auto&) {}, ledger("harness-6", "testa"));
    ASSERT_TRUE(store::resume_custody_set(custody, static_cast<std::uint32_t>(::getpid())));
    // A stop under way (this process holds its intent) has not stamped the record down yet.
    ASSERT_TRUE(store::stop_intent_set(endpoint(
        "stopping", [](auto&) {}, ledger("harness-7", "testa"))));
    broker.spawn_pid = static_cast<std::uint32_t>(::getpid());

    const auto e = env(broker.name());
    daemon_restart_resume(e, adapters_now(e));
    EXPECT_THAT(
        lines_with("DAEMON_RESTART"),
        ElementsAre("DAEMON_RESTART_RESUME_REFUSED:in-custody: custody pid still alive — refusing to re-run "
                    "over a live process (dup guard)",
                    "DAEMON_RESTART_RESUME_SKIP:no-adapter: no adapter recorded to resume under",
                    "DAEMON_RESTART_RESUME_SKIP:no-ledger: online vyn-hosted but no ledger session to resume",
                    "DAEMON_RESTART_RESUME:provisional: resuming session 0123456789abcdef under testa (pid " +
                        std::to_string(::getpid()) + ") — online at bind",
                    "DAEMON_RESTART_RESUME:resumable: resuming session harness-1 under testa (pid " +
                        std::to_string(::getpid()) + ") — online at bind"));
    const auto spawns = broker.spawns();
    ASSERT_EQ(spawns.size(), 2u);
    // A spawn provisional never feeds the resume template.
    EXPECT_THAT(spawns[0].args, ElementsAre("provisional", "fresh", "0123456789abcdef"));
    EXPECT_THAT(spawns[1].args, ElementsAre("resumable", "resume", "harness-1"));
    EXPECT_EQ(spawns[1].cwd, std::optional<std::string>("/tmp"));
    EXPECT_TRUE(store::resume_custody_is_held(root() / "resumable"));
}

TEST_F(LiveHost, AnActiveLiveAgentWithoutItsSessionIsWokenThroughTheHarnessHost) {
    FakeBroker broker(socket_name("wake"), {});
    auto live = [](const std::string& rest) {
        return [rest](store::InfoJson& r) {
            r.state = "live_agent";
            r.status = "offline";
            r.rest_state = rest;
            r.adapter = "testa";
        };
    };
    endpoint("dormant", live("dormant"), ledger("harness-d", "testa"));
    endpoint("unledgered", live("active"));
    endpoint("unregistered", live("active"), ledger("harness-u", "gone"));
    endpoint("wakeable", live("active"), ledger("harness-w", "testa"));
    // Taken offline by the reconcile in the window between a stop's teardown and its stamp-down.
    ASSERT_TRUE(store::stop_intent_set(endpoint("stopping", live("active"), ledger("harness-s", "testa"))));
    broker.spawn_pid.reset();
    auto e = env(broker.name());
    const auto adapters = adapters_now(e);
    HostedAgents hosted;
    live_agent_host_pass(e, adapters, hosted, LiveHostConfig{}, brain::StartReason::Cold);
    // Registered, and the broker spawns without a pid: the line has no pid, no custody is left.
    EXPECT_THAT(
        lines_with("WAKE_"),
        ElementsAre("WAKE_RESUME_SKIP:unledgered: rest intent Active but no prior session to resume (no "
                    "ledger row) — left as-is",
                    "WAKE_RESUME_REFUSED:unregistered: recorded session adapter 'gone' is not a "
                    "registered/active adapter on this node — register it (vyn adapter add)",
                    "WAKE_RESUME:wakeable: resuming session harness-w under testa — online at bind"));
    EXPECT_EQ(
        store::info_read(root() / "unregistered")->host_error,
        "recorded session adapter 'gone' is not a registered/active adapter on this node — register it (vyn "
        "adapter add)");
    EXPECT_FALSE(store::resume_custody_is_held(root() / "wakeable"));
    ASSERT_EQ(broker.spawns().size(), 1u);
    EXPECT_THAT(broker.spawns()[0].args, ElementsAre("wakeable", "resume", "harness-w"));

    // A broker that refuses the spawn: the failure line and the host error.
    lines_.clear();
    broker.spawn_answer = FakeBroker::SpawnAnswer::Error;
    live_agent_host_pass(e, adapters, hosted, LiveHostConfig{}, brain::StartReason::Cold);
    const auto failed = lines_with("WAKE_RESUME_FAIL:wakeable");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0], StartsWith("WAKE_RESUME_FAIL:wakeable: broker spawn: "));
    EXPECT_THAT(*store::info_read(root() / "wakeable")->host_error,
                StartsWith("WAKE-resume could not launch the harness: broker spawn: "));
    EXPECT_THAT(hosted.ids(), IsEmpty());
    // A state no pass changes was said once: the next passes leave it unsaid.
    EXPECT_THAT(lines_with("WAKE_RESUME_SKIP:unledgered"), IsEmpty());
    EXPECT_THAT(lines_with("WAKE_RESUME_REFUSED:unregistered"), IsEmpty());
}

// Both callers of the resume, each broker answer: the tag leads the line,
// a pid comes back in it and in the custody, a refusal leaves the host error.
TEST_F(LiveHost, EachResumeEndsWithItsLineUnderItsCallersTag) {
    struct Case {
        std::string tag;
        FakeBroker::SpawnAnswer answer;
        bool with_pid;
        std::string line;  // with <pid> for this process's pid
        bool custody;
        std::string host_error_prefix;  // empty: cleared
    };
    const std::string pid = std::to_string(::getpid());
    const std::vector<Case> cases{
        {"WAKE", FakeBroker::SpawnAnswer::Spawned, true,
         "WAKE_RESUME:ep: resuming session harness-1 under testa (pid <pid>) — online at bind", true, ""},
        {"WAKE", FakeBroker::SpawnAnswer::Error, true, "WAKE_RESUME_FAIL:ep: broker spawn: ", false,
         "WAKE-resume could not launch the harness: broker spawn: "},
        {"DAEMON_RESTART", FakeBroker::SpawnAnswer::Spawned, false,
         "DAEMON_RESTART_RESUME:ep: resuming session harness-1 under testa — online at bind", false, ""},
        {"DAEMON_RESTART", FakeBroker::SpawnAnswer::Error, true,
         "DAEMON_RESTART_RESUME_FAIL:ep: broker spawn: ", false,
         "DAEMON_RESTART-resume could not launch the harness: broker spawn: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag + " " + c.line);
        lines_.clear();
        fs::remove_all(root());
        FakeBroker broker(socket_name("resume"), {});
        broker.spawn_answer = c.answer;
        if (c.with_pid)
            broker.spawn_pid = static_cast<std::uint32_t>(::getpid());
        else
            broker.spawn_pid.reset();
        const auto dir = endpoint(
            "ep",
            [&](store::InfoJson& r) {
                r.host_error = "an earlier problem";
                if (c.tag == "WAKE") {
                    r.state = "live_agent";
                    r.status = "offline";
                    r.rest_state = "active";
                    r.adapter = "testa";
                }
            },
            ledger("harness-1", "testa"));
        auto e = env(broker.name());
        const auto adapters = adapters_now(e);
        if (c.tag == "WAKE") {
            HostedAgents hosted;
            live_agent_host_pass(e, adapters, hosted, LiveHostConfig{}, brain::StartReason::Cold);
        } else {
            daemon_restart_resume(e, adapters);
        }
        auto expected = c.line;
        if (auto at = expected.find("<pid>"); at != std::string::npos) expected.replace(at, 5, pid);
        const auto got = lines_with(c.tag + "_RESUME");
        ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(lines_);
        if (c.answer == FakeBroker::SpawnAnswer::Error)
            EXPECT_THAT(got[0], StartsWith(expected));
        else
            EXPECT_EQ(got[0], expected);
        EXPECT_EQ(store::resume_custody_is_held(dir), c.custody);
        const auto record = store::info_read(dir);
        ASSERT_TRUE(record);
        if (c.host_error_prefix.empty())
            EXPECT_EQ(record->host_error, std::nullopt);
        else
            EXPECT_THAT(record->host_error.value_or(""), StartsWith(c.host_error_prefix));
    }
}

TEST_F(LiveHost, AnOnlineLiveAgentWithoutARegisteredAdapterIsNotHostedAndFinishedWorkersAreReaped) {
    FakeBroker broker(socket_name("pass"), {});
    endpoint("stray", [](store::InfoJson& r) {
        r.state = "live_agent";
        r.adapter = "nowhere";
    });
    // A worker of an offline parent, started long ago.
    endpoint("parent", [](store::InfoJson& r) {
        r.status = "offline";
        r.pid = store::PidValue::number(0);
    });
    const auto worker = root() / "parent" / "nested" / "parent-w1";
    ASSERT_TRUE(store::create_private_dirs(worker));
    ASSERT_TRUE(
        store::info_write_locked(worker, store::info_json_new("parent-w1", "1000", 1, "w", "worker")));
    auto e = env(broker.name());
    HostedAgents hosted;
    live_agent_host_pass(e, adapters_now(e), hosted, LiveHostConfig{}, brain::StartReason::Cold);
    EXPECT_EQ(
        store::info_read(root() / "stray")->host_error,
        "adapter 'nowhere' is not a registered/active adapter on this node — register it (vyn adapter add)");
    EXPECT_THAT(hosted.ids(), IsEmpty());
    EXPECT_THAT(lines_with("WORKER_REAPED"),
                ElementsAre("WORKER_REAPED:parent-w1 (parent parent, alive=false)"));
    EXPECT_FALSE(fs::exists(worker));
}

}  // namespace
}  // namespace vyn::hubs::livehost::live_host_test
