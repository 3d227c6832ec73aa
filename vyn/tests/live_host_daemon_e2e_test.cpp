// The brain's live-agent host on a real daemon and a fresh home, through the
// built binary, with a test adapter whose session is a small shell program
// that binds, reports its own harness session id and echoes what it reads:
// an online endpoint (with a controller attached) comes back under its
// harness after a forced stop and a start and takes a plain `vyn rc`; a
// record left online by a session killed from outside is taken offline by
// the next pass; a message queued for a busy endpoint is delivered once the
// endpoint turns idle, with no send after it; an attachment served with a
// short time to live leaves the listing and the disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "adapter_scripts.hpp"
#include "binary_home.hpp"
#include "pty_screen.hpp"
#include "run_binary.hpp"
#include "two_daemons.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/test_seams.hpp"

namespace vyn::live_host_daemon_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PtyScreen;
using test::run_vyn;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;

// A harness adapter. Its session, started fresh, reports a harness session id
// of its own ("hsess-<pid>"); resumed, it carries the id it is handed. It binds,
// reports idle (or, with `idle_on_file`, turns idle only once that file exists,
// touching the marker itself as a hook that does not kick the drain would),
// then answers every line on its terminal and appends it to `out`. Its
// translation program types each message event's line and presses Enter.
void write_adapter(const fs::path& dir, const fs::path& out, const std::string& idle_on_file = "") {
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml")
        << "[adapter]\nname = \"testl\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n"
           "[session.self]\ncommand = \"session.sh {id} fresh\"\n"
           "[session.resume]\ncommand = \"session.sh {id} resume\"\n"
           "[env.QAV_SESSION_ID]\ndirection = \"inject\"\nvalue = \"{session_id}\"\n"
           "[message-idle-translation-binary]\ncommand = \"translate.sh\"\n";
    const std::string idle =
        idle_on_file.empty()
            ? fmt::format("'{}' api state idle \"$id\" >> \"$out.hook\" 2>&1", VYN_BINARY)
            : fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done; : > \"$VYN_HOME/qavery/$id/.idle\"",
                          idle_on_file);
    test::write_executable(dir / "session.sh", fmt::format(R"SH(#!/bin/sh
id=$1; mode=$2; out='{0}'
if [ "$mode" = fresh ]; then QAV_SESSION_ID="hsess-$$"; export QAV_SESSION_ID; fi
printf '%s %s pid=%s\n' "$mode" "$QAV_SESSION_ID" "$$" >> "$out"
'{1}' api bind "$id" >> "$out.hook" 2>&1
{2}
printf 'READY-%s$ ' "$mode"
while IFS= read -r line; do
  printf 'line %s\n' "$line" >> "$out"
  printf 'got %s\nREADY-%s$ ' "$line" "$mode"
done
)SH",
                                                 out.string(), VYN_BINARY, idle));
    test::write_executable(dir / "translate.sh", std::string(test::echo_translation_program));
}

class LiveHostHome : public test::BinaryHome {
  public:
    LiveHostHome() { keep_access_policy(); }
    ~LiveHostHome() { (void)run_vyn({"node", "stop", "--force"}); }
    void add_adapter(const std::string& idle_on_file = "") {
        write_adapter(file("testl"), out(), idle_on_file);
        auto added = runtime::registry::registry_add(store::adapters_dir_in(home()), file("testl"), 1);
        ASSERT_TRUE(added) << added.error().text();
    }
    void start_ep(const std::string& id) {
        auto created = run_vyn({"endpoint", "create", id, "--adapter", "testl"});
        ASSERT_EQ(created.exit_code, 0) << created.err;
        auto started = run_vyn({"endpoint", "start", id});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        ASSERT_TRUE(eventually([&] { return hook().find("BOUND:" + id) != std::string::npos; }, 60s))
            << hook() << logs();
    }
    fs::path out() const { return file("session.out"); }
    std::string session_out() const { return read_file(out()); }
    std::string hook() const { return read_file(out().string() + ".hook"); }
    std::string logs() const { return test::logs_of(home()); }
    bool logged(const std::string& text) const { return logs().find(text) != std::string::npos; }
    std::optional<store::InfoJson> record(const std::string& id) const {
        return store::info_read(home() / "qavery" / id);
    }
};

// The lines of `text` that hold `needle`.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

// `vyn <args>` on a terminal.
std::vector<std::string> on_terminal(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VYN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST(LiveHostDaemonE2e, AnOnlineEndpointIsResumedUnderItsHarnessAfterARestartAndTakesAPlainRc) {
    LiveHostHome h;
    ASSERT_NO_FATAL_FAILURE(h.add_adapter());
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(h));
    ASSERT_NO_FATAL_FAILURE(h.start_ep("ep1"));
    std::smatch m;
    ASSERT_TRUE(eventually([&] { return h.session_out().find("fresh hsess-") != std::string::npos; }, 30s));
    const std::string first = h.session_out();
    ASSERT_TRUE(std::regex_search(first, m, std::regex("fresh (hsess-\\d+) pid=(\\d+)"))) << first;
    const std::string harness_session = m[1];
    const auto first_pid = static_cast<sys::Pid>(std::stoul(m[2]));

    // A controller is attached when the daemon goes: its lease is left on record.
    {
        PtyScreen ctl(on_terminal({"rc", "ep1"}));
        ASSERT_TRUE(ctl.wait_for("READY-fresh$")) << ctl.text() << h.logs();
        ASSERT_TRUE(eventually([&] { return h.record("ep1") && h.record("ep1")->driven_by; }, 30s))
            << h.logs();
        test::stop_daemon(h, true);
        ASSERT_TRUE(eventually([&] { return !sys::pid_alive(first_pid); }, 20s));
    }
    ASSERT_TRUE(h.record("ep1"));
    EXPECT_EQ(h.record("ep1")->status, "online");

    const auto restarted_at = std::chrono::steady_clock::now();
    auto restarted = test::start_node();
    ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
    // Resumed under its harness with the id the harness reported, its custody recorded.
    ASSERT_TRUE(eventually([&] { return h.logged("DAEMON_RESTART_RESUME:ep1: "); }, 60s)) << h.logs();
    const auto resumed = lines_with(h.logs(), "DAEMON_RESTART_RESUME:ep1: ");
    ASSERT_EQ(resumed.size(), 1u) << h.logs();
    EXPECT_TRUE(std::regex_search(
        resumed[0], std::regex("^DAEMON_RESTART_RESUME:ep1: resuming session " + harness_session +
                               " under testl \\(pid \\d+\\) — online at bind$")))
        << resumed[0];
    ASSERT_TRUE(eventually(
        [&] { return h.session_out().find("resume " + harness_session) != std::string::npos; }, 30s))
        << h.session_out() << h.logs();

    // Within one pass and the bring-up, a plain rc attaches: the stale lease is gone.
    PtyScreen again(on_terminal({"rc", "ep1"}));
    ASSERT_TRUE(again.wait_for("READY-resume$", 60s)) << again.text() << h.logs();
    EXPECT_THAT(again.text(), ::testing::Not(HasSubstr("controlled by another window")));
    EXPECT_LT(std::chrono::steady_clock::now() - restarted_at, 60s);
    again.type("hello-rc\r");
    EXPECT_TRUE(again.wait_for("got hello-rc")) << again.text();
    EXPECT_TRUE(
        h.logged("BRAIN_CONN_OPEN: caller=livehost-session-query reason=initial-query "
                 "policy=reuse-until-query-error wall_ms="))
        << h.logs();
}

TEST(LiveHostDaemonE2e, ARecordLeftOnlineByAKilledSessionGoesOfflineAtTheNextPass) {
    LiveHostHome h;
    ASSERT_NO_FATAL_FAILURE(h.add_adapter());
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(h));
    ASSERT_NO_FATAL_FAILURE(h.start_ep("ep2"));
    std::smatch m;
    ASSERT_TRUE(eventually([&] { return h.session_out().find("fresh hsess-") != std::string::npos; }, 30s));
    const std::string first = h.session_out();
    ASSERT_TRUE(std::regex_search(first, m, std::regex("pid=(\\d+)"))) << first;
    ASSERT_TRUE(eventually([&] { return h.record("ep2") && h.record("ep2")->status == "online"; }, 30s));
    // The host is past its start (the restart resume takes a census of its own) and in its passes.
    ASSERT_TRUE(
        eventually([&] { return lines_with(h.logs(), "caller=livehost-session-query").size() >= 2; }, 60s))
        << h.logs();

    // The harness dies outside the broker's doing; its record still claims the session.
    ::kill(static_cast<pid_t>(std::stoul(m[1])), SIGKILL);
    ASSERT_TRUE(eventually([&] { return h.logged("LIVENESS_RECONCILE_OFFLINE:ep2: "); }, 30s)) << h.logs();
    EXPECT_THAT(
        lines_with(h.logs(), "LIVENESS_RECONCILE_OFFLINE:ep2"),
        ::testing::ElementsAre("LIVENESS_RECONCILE_OFFLINE:ep2: no live broker session (dead harness)"));
    const auto after = h.record("ep2");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, "offline");
    EXPECT_EQ(after->rest_state, "suspended");
    auto list = run_vyn({"endpoint", "list"});
    EXPECT_THAT(list.out, ::testing::Not(HasSubstr("ONLINE"))) << list.out;
}

TEST(LiveHostDaemonE2e, MailQueuedForABusyEndpointIsDeliveredOnceItIsIdleWithoutAnotherSend) {
    LiveHostHome h;
    const auto go_idle = h.file("go-idle");
    ASSERT_NO_FATAL_FAILURE(h.add_adapter(go_idle.string()));
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(h));
    ASSERT_NO_FATAL_FAILURE(h.start_ep("ep3"));
    ASSERT_TRUE(eventually([&] { return h.record("ep3") && h.record("ep3")->status == "online"; }, 30s));

    auto sent = test::run_vyn_with("parked-hello\n", {"send", "ep3"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_THAT(sent.err, ::testing::StartsWith("QUEUED")) << sent.err;
    std::ofstream(go_idle).flush();
    EXPECT_TRUE(eventually([&] { return h.session_out().find("parked-hello") != std::string::npos; }, 30s))
        << h.session_out() << h.logs();
}

TEST(LiveHostDaemonE2e, AnAttachmentSentWithAShortTimeToLiveLeavesTheListingAndTheDisk) {
    LiveHostHome h;
    ASSERT_NO_FATAL_FAILURE(h.add_adapter());
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(h));
    ASSERT_NO_FATAL_FAILURE(h.start_ep("ep4"));
    const auto note = h.file("note.txt");
    std::ofstream(note) << "abc";
    auto sent =
        test::run_vyn_with("see attached\n", {"send", "ep4", "--attachment", note.string(), "--ttl", "2s"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    const auto snapshots = h.home() / "serve" / "snapshots";
    auto stored = [&] {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(snapshots, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            ++n;
        return n;
    };
    ASSERT_EQ(stored(), 1u);
    auto listed = run_vyn({"serve", "list"});
    EXPECT_THAT(listed.out, HasSubstr("/f/note.txt")) << listed.out;
    const auto sent_at = std::chrono::steady_clock::now();
    // Two passes of 5 s after its 2 s run out, with the start of the first one's wait.
    ASSERT_TRUE(eventually([&] { return h.logged("SERVE_REAP: "); }, 30s)) << h.logs();
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 12s + 2s);
    EXPECT_THAT(lines_with(h.logs(), "SERVE_REAP"),
                ::testing::ElementsAre("SERVE_REAP: reaped 1 expired entries, freed 3 bytes"));
    EXPECT_EQ(stored(), 0u);
    auto list = run_vyn({"serve", "list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_THAT(list.out, ::testing::Not(HasSubstr("note.txt"))) << list.out;
}

// With the test barrier set, the first pass waits for the harness's marker
// before it takes its census: a record that claims a session no broker holds
// is still online while held, and the observation written after the pass
// names it among the endpoints taken offline.
TEST(LiveHostDaemonE2e, TheFirstPassWaitsAtTheReconcileGateAndReportsWhatItFound) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_ER309_DIR");
    LiveHostHome h;
    const auto barrier = h.home() / "barrier";
    fs::create_directories(barrier);
    std::ofstream(barrier / "release-publication").flush();  // spawns are not what this test holds
    test_support::ScopedEnv gate("VYN_TEST_ER309_DIR", barrier.c_str());
    const auto stale_dir = h.home() / "qavery" / "stale";
    ASSERT_TRUE(store::create_private_dirs(stale_dir));
    auto stale = store::info_json_new("stale", "1", 1, "s-stale", "agent");
    stale.status = "online";
    stale.controllable = true;
    ASSERT_TRUE(store::info_write_locked(stale_dir, stale));

    ASSERT_NO_FATAL_FAILURE(test::start_daemon(h));
    const std::string waiting = "ER309_GATE_WAIT: pid=";
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& line : lines_with(h.logs(), waiting))
                if (line.find((barrier / "allow-reconcile").string()) != std::string::npos) return true;
            return false;
        },
        60s))
        << h.logs();
    // Held before its census: nothing has been reconciled.
    EXPECT_FALSE(h.logged("LIVENESS_RECONCILE_OFFLINE:stale")) << h.logs();
    EXPECT_EQ(h.record("stale")->status, "online");
    EXPECT_FALSE(fs::exists(barrier / "reconcile-observed.json"));

    std::ofstream(barrier / "allow-reconcile").flush();
    ASSERT_TRUE(eventually([&] { return fs::exists(barrier / "reconcile-observed.json"); }, 30s)) << h.logs();
    const auto observed = nlohmann::json::parse(read_file(barrier / "reconcile-observed.json"));
    EXPECT_EQ(observed["endpoint"], "engine-room");
    EXPECT_TRUE(observed["live_endpoints"].is_array()) << observed.dump();
    EXPECT_EQ(observed["offlined"], nlohmann::json::array({"stale"})) << observed.dump();
    EXPECT_TRUE(observed["query_error"].is_null()) << observed.dump();
    EXPECT_TRUE(h.logged("ER309_GATE_RELEASED: pid=")) << h.logs();
    EXPECT_EQ(h.record("stale")->status, "offline");
    EXPECT_FALSE(fs::exists(barrier / "gate-error.json")) << read_file(barrier / "gate-error.json");
}

// A long-running agent's adapter: the session of `write_adapter`, a psyche
// marker, a psyche turn whose script records its input, and a drop directory.
void write_live_adapter(const fs::path& dir, const fs::path& out, const fs::path& drop) {
    write_adapter(dir, out);
    std::ofstream(dir / "manifest.toml")
        << "[adapter]\nname = \"testl\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n"
           "[session]\ncommune_dir = \""
        << drop.string()
        << "\"\n"
           "[session.self]\ncommand = \"session.sh {id} fresh\"\n"
           "[session.resume]\ncommand = \"session.sh {id} resume\"\n"
           "[session.psyche_init]\ncommand = \"psyche.sh {id}\"\n"
           "[session.psyche_resume]\ncommand = \"psyche.sh {id} {session_id}\"\n"
           "[env.QAV_SESSION_ID]\ndirection = \"inject\"\nvalue = \"{session_id}\"\n"
           "[message-idle-translation-binary]\ncommand = \"translate.sh\"\n";
    test::write_executable(dir / "psyche.sh", fmt::format(R"SH(#!/bin/sh
printf 'turn %s %s: ' "$1" "$2" >> '{0}.psyche'
cat >> '{0}.psyche'
printf 'ok\n'
)SH",
                                                out.string()));
}

// The text of every file named `name` below `dir`.
std::string files_named(const fs::path& dir, const std::string& name) {
    std::string all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename() == name) all += read_file(it->path());
    return all;
}

TEST(LiveHostDaemonE2e, ALiveAgentIsPulsedWhileOnlineAndNoLongerOnceOffline) {
    LiveHostHome h;
    const auto drop = h.file("drop");
    fs::create_directories(drop);
    write_live_adapter(h.file("testl"), h.out(), drop);
    ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(h.home()), h.file("testl"), 1));
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(h, R"({"relay": "disabled", "pulse_period_ms": 500})"));
    ASSERT_NO_FATAL_FAILURE(h.start_ep("ep5"));
    ASSERT_TRUE(eventually([&] { return h.record("ep5") && h.record("ep5")->status == "online"; }, 30s));
    const std::string psyche_out = h.out().string() + ".psyche";

    // A turn made due runs the psyche's turn as a bounded role process, with the pulse on its input.
    std::smatch bound;
    const std::string hook = h.hook();
    ASSERT_TRUE(std::regex_search(hook, bound, std::regex("BOUND:ep5 token=(\\S+)"))) << hook;
    const std::string token = bound[1];
    auto gate = run_vyn({"api", "echo-gate", "set", "ep5", "--token", token});
    ASSERT_EQ(gate.exit_code, 0) << gate.err;
    ASSERT_TRUE(eventually([&] { return read_file(psyche_out).find("<pulse/>") != std::string::npos; }, 30s))
        << read_file(psyche_out) << h.logs();
    EXPECT_THAT(read_file(psyche_out), ::testing::StartsWith("turn ep5 "));
    EXPECT_FALSE(fs::exists(h.home() / "qavery" / "ep5" / ".echo-edge"));

    // A note dropped for the agent reaches its live context in the context store.
    std::ofstream(drop / "ep5-commune.md") << "<live-context>remember the lighthouse</live-context>\n";
    ASSERT_TRUE(eventually([&] { return !fs::exists(drop / "ep5-commune.md"); }, 30s)) << h.logs();
    EXPECT_THAT(files_named(h.home() / "tracked", "live-context.md"), HasSubstr("remember the lighthouse"));

    // Its harness goes: the pass that takes it offline stops its worker.
    std::smatch m;
    const std::string first = h.session_out();
    ASSERT_TRUE(std::regex_search(first, m, std::regex("pid=(\\d+)"))) << first;
    ::kill(static_cast<pid_t>(std::stoul(m[1])), SIGKILL);
    ASSERT_TRUE(eventually([&] { return h.logged("LIVENESS_RECONCILE_OFFLINE:ep5: "); }, 30s)) << h.logs();
    // Two more passes (each ends with the served-entry reap of an attachment
    // that ran out) are many pulse periods: a worker still running would take the turn.
    const auto note = h.file("n.txt");
    std::ofstream(note) << "n";
    auto reaps = [&] { return lines_with(h.logs(), "SERVE_REAP: ").size(); };
    auto one_pass = [&] {
        const auto before = reaps();
        auto sent = test::run_vyn_with("x\n", {"send", "ep5", "--attachment", note.string(), "--ttl", "1s"});
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
        ASSERT_TRUE(eventually([&] { return reaps() > before; }, 30s)) << h.logs();
    };
    ASSERT_NO_FATAL_FAILURE(one_pass());
    const std::string turns = read_file(psyche_out);
    ASSERT_EQ(run_vyn({"api", "echo-gate", "set", "ep5", "--token", token}).exit_code, 0);
    ASSERT_NO_FATAL_FAILURE(one_pass());
    ASSERT_NO_FATAL_FAILURE(one_pass());
    EXPECT_EQ(read_file(psyche_out), turns);
    EXPECT_TRUE(fs::exists(h.home() / "qavery" / "ep5" / ".echo-edge"));
}

}  // namespace
}  // namespace vyn::live_host_daemon_e2e_test
