// Taking an endpoint offline on this machine: the teardown of a hosted session
// against a scripted broker (a survivor, a stale row, nothing listed, nothing
// hosted), the texts that report it, and `vyn endpoint stop` over a home of
// its own: unknown ids, a self-registered endpoint, a survivor that is left
// as it was, and the stamp-down once its process is gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "binary_home.hpp"
#include "vyn/cli/handlers/endpoint/node_label.hpp"
#include "vyn/cli/handlers/endpoint/stop.hpp"
#include "vyn/cli/handlers/endpoint/teardown.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/fake_broker.hpp"

namespace vyn::cli::teardown_stop_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::vyn::testing::hubs::FakeBroker;

// A process of the test's own that stands in for a hosted session's root.
class Sleeper {
  public:
    Sleeper() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Sleeper() { reap(); }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    void reap() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

class StopHome : public ::testing::Test {
  protected:
    test::BinaryHome h;
    fs::path root = h.home() / "qavery";

    fs::path dir(const std::string& id) const { return *store::endpoint_dir_in(root, id); }
    // An endpoint record; `hosted` marks it as the broker's pseudo-terminal session.
    void perch(const std::string& id, bool hosted, bool ready = true, const char* status = "online") const {
        fs::create_directories(dir(id));
        auto record = store::info_json_new(id, "2026-01-01T00:00:00Z", 4242, "sess-1", "active");
        record.status = status;
        record.rest_state = "active";
        if (hosted) record.controllable = true;
        ASSERT_TRUE(store::info_write_locked(dir(id), record));
        if (ready) std::ofstream(dir(id) / "ready") << "";
        std::ofstream(dir(id) / "spool.db") << "mail";
    }
    std::string info_text(const std::string& id) const { return test_support::read_file(dir(id) / "info.json"); }
    std::string broker_name() const { return *daemon::broker_socket_name(); }
    static wire::SessionInfo row(const std::string& id, std::optional<std::uint32_t> pid) {
        wire::SessionInfo info;
        info.session_id = 77;
        info.endpoint = id;
        info.pid = pid;
        return info;
    }
    int stop(const std::string& id, std::string& err, std::chrono::milliseconds bound = 300ms) const {
        proto::StringSink sink;
        const int code = endpoint_stop_run(id, bound, sink);
        err = sink.str();
        return code;
    }
    bool advertised() const { return fs::exists(store::identity_dir_in(h.home()) / "advertise-now"); }
};

TEST(TeardownTexts, SurvivorAndStaleRowWords) {
    EXPECT_EQ(describe_scoped_kill("STOP", "ep1", 4242),
              "STOP_FAIL:ep1: the hosted session survived the teardown bound \u2014 root pid 4242 is still running, "
              "so the endpoint was NOT stamped down (a stopped record over a live process is the worse lie). Reap "
              "it out of band: kill -KILL -- -4242");
    EXPECT_EQ(describe_scoped_kill("SHUTDOWN", "ep1", std::nullopt),
              "SHUTDOWN_FAIL:ep1: the hosted session survived the teardown bound \u2014 the hosted subtree (root pid "
              "unknown) is still running, so the endpoint was NOT stamped down (a stopped record over a live process "
              "is the worse lie). Reap it out of band: a scoped kill of that subtree");
    EXPECT_EQ(describe_stale_row("SUSPENDED", "ep1", 9),
              "SUSPENDED:ep1: the broker still listed a session whose process (root pid 9) was already gone \u2014 a "
              "stale row, not a surviving host, so the endpoint was stamped down normally");
    EXPECT_EQ(stop_outcome_pid(KillOutcome::survived(12)), (std::pair<std::uint32_t, std::uint32_t>{1, 12}));
    EXPECT_EQ(stop_outcome_pid(KillOutcome::survived(std::nullopt)), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
    EXPECT_FALSE(stop_outcome_pid(KillOutcome::stale_row(12)));
    EXPECT_TRUE(stop_outcome_without_pid(KillOutcome::stale_row(12)));
    EXPECT_FALSE(stop_outcome_without_pid(KillOutcome::survived(std::nullopt)));
}

TEST_F(StopHome, TeardownAsksOnlyForHostedSessionsAndJudgesTheRootAtTheBound) {
    perch("self", false);
    perch("ep1", true);
    Sleeper live;
    Sleeper dead;
    const auto dead_pid = dead.pid();
    dead.reap();
    {
        FakeBroker broker(broker_name(), {row("self", live.pid())});
        // Not hosted: the broker is never asked, whatever it lists.
        EXPECT_EQ(kill_hosted_subtree("self", 200ms, 20ms), KillOutcome::of(KillTag::NotHosted));
        EXPECT_EQ(broker.connections(), 0);
        // Hosted, but nothing listed for it.
        EXPECT_EQ(kill_hosted_subtree("ep1", 200ms, 20ms), KillOutcome::of(KillTag::NoBrokerSession));
        EXPECT_TRUE(broker.teardowns().empty());
    }
    struct Case {
        const char* name;
        std::optional<std::uint32_t> pid;
        KillOutcome want;
    };
    const std::vector<Case> cases = {
        {"live root", live.pid(), KillOutcome::survived(live.pid())},
        {"root unknown", std::nullopt, KillOutcome::survived(std::nullopt)},
        {"root gone", dead_pid, KillOutcome::stale_row(dead_pid)},
    };
    for (const auto& c : cases) {
        FakeBroker broker(broker_name(), {row("ep1", c.pid)});
        EXPECT_EQ(kill_hosted_subtree("ep1", 200ms, 20ms), c.want) << c.name;
        EXPECT_EQ(broker.teardowns(), std::vector<std::uint64_t>{77}) << c.name;
    }
    // Started by the daemon but not bound yet: not marked controllable, and
    // still the broker's running session.
    perch("fresh", false, true, "unbound");
    {
        FakeBroker broker(broker_name(), {row("fresh", live.pid())});
        EXPECT_EQ(kill_hosted_subtree("fresh", 200ms, 20ms), KillOutcome::survived(live.pid()));
        EXPECT_EQ(broker.teardowns(), std::vector<std::uint64_t>{77});
    }
    // No broker at all is nothing to tear down.
    EXPECT_EQ(kill_hosted_subtree("ep1", 200ms, 20ms), KillOutcome::of(KillTag::NoBrokerSession));
}

TEST_F(StopHome, UnknownAndInvalidIdsTouchNothing) {
    std::string err;
    EXPECT_EQ(stop("ghost", err), 1);
    EXPECT_EQ(err, "NO_SUCH_ENDPOINT:ghost: nothing by that id exists on " + this_node_label() +
                       " \u2014 no ready marker, no perch record, no registered address, no broker session row. "
                       "Nothing was stopped.\n");
    EXPECT_FALSE(fs::exists(root / "ghost"));
    EXPECT_FALSE(advertised());

    EXPECT_EQ(stop("../ghost", err), 2);
    EXPECT_THAT(err, ::testing::StartsWith("INVALID_ID:../ghost: "));

    // A broker row alone is enough for the endpoint to exist, and with no
    // record to say otherwise it is the session to end: it is torn down, and
    // one that stays listed is reported as running, never as stopped.
    FakeBroker broker(broker_name(), {row("ghost", std::nullopt)});
    EXPECT_EQ(stop("ghost", err), 1);
    EXPECT_EQ(err, describe_scoped_kill("STOP", "ghost", std::nullopt) + "\n");
    EXPECT_EQ(broker.teardowns(), std::vector<std::uint64_t>{77});
}

TEST_F(StopHome, ASelfRegisteredEndpointStopsWithoutTheBrokerAndKeepsItsSpool) {
    perch("ep1", false);
    ASSERT_TRUE(store::registry_insert("ep1", "127.0.0.1:4000", 4242, root));
    FakeBroker broker(broker_name(), {row("ep1", std::nullopt)});
    std::string err;
    EXPECT_EQ(stop("ep1", err), 0);
    EXPECT_EQ(err, "STOPPED:ep1 (address unregistered)\n");
    EXPECT_EQ(broker.connections(), 0);
    EXPECT_FALSE(store::registry_lookup_address("ep1", root));
    auto record = store::info_read(dir("ep1"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, "offline");
    EXPECT_EQ(record->rest_state, "suspended");
    EXPECT_FALSE(fs::exists(dir("ep1") / "ready"));
    EXPECT_EQ(test_support::read_file(dir("ep1") / "spool.db"), "mail");
    EXPECT_TRUE(advertised());

    EXPECT_EQ(stop("ep1", err), 0);
    EXPECT_EQ(err, "STOPPED:ep1 (no ready marker)\n");
}

// Whether the record could be stamped down is no part of the stop's outcome:
// the session ended, so the stop says STOPPED and exits 0, with the record's
// failure on a line of its own before it.
TEST_F(StopHome, ARecordThatCannotBeStampedIsAWarningBeforeStopped) {
    perch("ep1", false);
    ASSERT_TRUE(store::registry_insert("ep1", "127.0.0.1:4000", 4242, root));
    // The record's lock cannot be taken: no write of the record can be made.
    fs::remove(dir("ep1") / ".info.lock");
    fs::create_directory(dir("ep1") / ".info.lock");
    std::string err;
    EXPECT_EQ(stop("ep1", err), 0);
    EXPECT_THAT(err,
                ::testing::MatchesRegex("STOP_RECORD_WARN:ep1: the session was ended, but its record could "
                                        "not be stamped down \\(.+\\) — it may still read online; fix "
                                        "the endpoint folder and run `vyn endpoint stop ep1` again\n"
                                        "STOPPED:ep1 \\(address unregistered\\)\n"));
    EXPECT_FALSE(store::registry_lookup_address("ep1", root));
}

TEST_F(StopHome, ASurvivorIsNeverStampedDownAndAGoneRootIsAStaleRow) {
    perch("ep1", true);
    ASSERT_TRUE(store::registry_insert("ep1", "127.0.0.1:4000", 4242, root));
    const std::string before = info_text("ep1");
    Sleeper live;
    const std::string pid = std::to_string(live.pid());
    FakeBroker broker(broker_name(), {row("ep1", live.pid())});
    std::string err;
    EXPECT_EQ(stop("ep1", err), 1);
    EXPECT_EQ(err, "STOP_FAIL:ep1: the hosted session survived the teardown bound \u2014 root pid " + pid +
                       " is still running, so the endpoint was NOT stamped down (a stopped record over a live "
                       "process is the worse lie). Reap it out of band: kill -KILL -- -" +
                       pid + "\n");
    EXPECT_EQ(info_text("ep1"), before);
    EXPECT_TRUE(store::registry_lookup_address("ep1", root));
    EXPECT_FALSE(fs::exists(dir("ep1") / "ready"));
    EXPECT_FALSE(advertised());

    // Reaped out of band: the row the broker still lists is stale, and the
    // stamp-down completes.
    live.reap();
    EXPECT_EQ(stop("ep1", err), 0);
    EXPECT_EQ(err, "STOPPED:ep1: the broker still listed a session whose process (root pid " + pid +
                       ") was already gone \u2014 a stale row, not a surviving host, so the endpoint was stamped "
                       "down normally\nSTOPPED:ep1 (no ready marker; address unregistered)\n");
    auto record = store::info_read(dir("ep1"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, "offline");
    EXPECT_EQ(record->rest_state, "suspended");
    EXPECT_TRUE(advertised());
}

}  // namespace
}  // namespace vyn::cli::teardown_stop_test
