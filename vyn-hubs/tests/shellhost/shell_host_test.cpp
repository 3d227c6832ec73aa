/*
 * Runs a shell through its life: launch, close, routed launch through a daemon, launch as a broker
 * session, and the closing or waking of all shells of an owner. A launch rotates the link token,
 * carries pending spool lines over to the new key, starts the program and records its process id
 * with its start stamp. Close relies on that record: it kills only a process proven to be the one
 * launched, then marks the shell offline and removes its current token. The fixture keeps the
 * temporary root, the section and the captured log lines that the tests share, and cleans up the
 * real processes they start.
 */
#include "vyn/hubs/shellhost/shell_host.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "vyn/hubs/shellchan/shell_channel.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/hubs/shellhost/waker.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/fake_broker.hpp"

namespace vyn::hubs::shell_host_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::manifest::CommandReceipt;
using testing::hubs::FakeBroker;

void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Gives 0 for a path that cannot be read, so a missing file fails a check for 0600 instead of
// passing it.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A killed process does not vanish at once, so this polls for up to three seconds before it gives
// up.
bool gone(std::uint32_t pid) {
    return test_support::eventually([&] { return !sys::pid_alive(pid); }, 3s);
}

// Processes below this one whose command line names the text.
std::vector<std::uint32_t> live_children_naming(const std::string& text) {
    std::vector<std::uint32_t> out;
    for (auto pid : sys::process_descendants(static_cast<std::uint32_t>(::getpid()))) {
        auto line = sys::process_command_line(pid);
        // A process may end between the listing and this line, so its command line can be absent
        // and is tested before it is searched.
        if (sys::pid_alive(pid) && line && line->find(text) != std::string::npos) out.push_back(pid);
    }
    return out;
}

// Each test gets one shell, created but not launched, whose id is in `name`. Launches are real
// processes, which is why the fixture also tracks and ends them.
class ShellHost : public ::testing::Test {
  protected:
    ShellHost() {
        write_text(root() / "alice" / "info.json", "{}");
        name = store::shell_create(root(), "alice", "tool", std::nullopt).value();
        env.emit = [this](std::string_view line) { lines.emplace_back(line); };
        // Long enough for the fake broker to answer, short enough that a lost answer fails a test
        // instead of hanging it.
        env.broker_read_deadline_ms = 2000;
        // Runs long enough to be found alive in a test, and ends by itself should a test leave it
        // behind.
        section.spawn = "sleep 30";
    }
    ~ShellHost() override {
        // Finds the processes whose command line contains the temporary root, such as a script
        // given a path in it. A plain "sleep 30" does not name the root, which is why the recorded
        // launches are handled separately below.
        for (auto pid : live_children_naming(home_.path.string()))
            sys::kill_process_tree(pid);
        // Tests close and stop their shells themselves: by now a launch's id
        // may be another process's, so only a launch still proven is killed.
        for (const auto& launch : started)
            if (launch.start_stamp &&
                sys::process_liveness(launch.pid, launch.start_stamp) == sys::ProcessLiveness::Alive)
                taskkill_tree(launch.pid);
    }
    // The launch recorded in `shell_dir`, with the stamp its launcher read, for the teardown.
    void remember(const fs::path& shell_dir) {
        // Must be called while the launch record is still there: a close clears the process id,
        // and the next launch replaces the record.
        auto launch = store::shell_process_identity(shell_dir);
        ASSERT_TRUE(launch) << shell_dir;
        started.push_back(*launch);
    }
    fs::path root() const { return home_.path / "qavery"; }
    fs::path dir() const { return root() / "alice" / "shells" / name; }
    // Built anew on each call, so it reflects what the test has put into `section` by then.
    ShellLaunchArgs args() const {
        return ShellLaunchArgs{root(), "alice", name, "tool", std::nullopt, section};
    }
    // Launches and registers the process for the teardown. On failure the test is marked as failed
    // and 0 is returned, since a function with a result cannot use a fatal ASSERT.
    std::uint32_t spawn_ok() {
        auto pid = shell_spawn(args(), env);
        EXPECT_TRUE(pid) << (pid ? "" : pid.error());
        if (!pid) return 0;
        remember(dir());
        return *pid;
    }
    void set_status(std::string status) {
        ASSERT_TRUE(store::shell_info_update(dir(), [&](store::ShellInfo& i) { i.status = status; }));
    }
    // Compares only the start of a line, so a test can leave out a tail it does not want to fix.
    bool has_line(std::string_view prefix) const {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
    }

    std::string name;
    Shell section;
    ShellHostEnv env;
    std::vector<std::string> lines;
    std::vector<store::ShellProcessIdentity> started;

  private:
    test_support::TempDir home_;
};

TEST_F(ShellHost, EachLaunchRotatesTheTokenAndCarriesPendingLinesOver) {
    // The child reports the token it was given both ways.
    section.spawn = R"(sh -c "echo $VYN_LINK_TOKEN $1 > {perch_dir}/seen; exec sleep 30" sh {link_token})";
    // In the command, "sh" after the quoted script becomes $0 and the token becomes $1, so the
    // file gets the value from the environment and the one from the placeholder side by side.
    spawn_ok();
    const auto first = shell_link_token_read(dir()).value();
    // The line is queued under the first token and never delivered, so the next launch has to
    // bring it over to the second.
    ASSERT_TRUE(shell_spool_append(root(), "alice", name, link_stamp(link_key_derive(first), "queued")));

    // The first process is not closed before this launch: rotation does not depend on a close in
    // between.
    spawn_ok();
    const auto second = shell_link_token_read(dir()).value();
    EXPECT_NE(first, second);
    for (const auto& token : {first, second}) {
        EXPECT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // The token that was current has moved to the retired file; both files must be readable and
    // writable by their owner only.
    EXPECT_EQ(link_token_file_read(dir() / link_token_retired_file), first);
    EXPECT_EQ(mode_of(dir() / link_token_file), 0600u);
    EXPECT_EQ(mode_of(dir() / link_token_retired_file), 0600u);

    const auto rows = store::spool_peek_pending(dir()).value();
    ASSERT_EQ(rows.size(), 1u);
    // Restamped in place: still one row with the same body, now valid under the second token.
    // Otherwise the new process could not verify it.
    EXPECT_EQ(rows[0].body, link_stamp(link_key_derive(second), "queued"));
    // The child writes the file in its own time, and the first launch may have left its own token
    // there, so this waits for the content of the second.
    ASSERT_TRUE(test_support::eventually(
        [&] { return test_support::read_file(dir() / "seen") == second + " " + second + "\n"; }));
    // After the rotation only the new token leads to the shell, although the old one is still on
    // disk as retired.
    EXPECT_EQ(shell_find_by_link_token(root(), second), (ShellRef{"alice", name}));
    EXPECT_FALSE(shell_find_by_link_token(root(), first));
}

TEST_F(ShellHost, RefusalsBeforeAndAfterTheRotation) {
    // The tests in this case are ordered: the first refusal must find a directory without a token,
    // which the later ones would have created.
    section.command_receipt = CommandReceipt::Http;
    auto http = shell_spawn(args(), env);
    ASSERT_FALSE(http);
    EXPECT_EQ(http.error(),
              "command_receipt=http is not implemented yet — spawn refused (an unimplemented mode "
              "never falls back silently)");
    EXPECT_FALSE(fs::exists(dir() / link_token_file));  // refused before any side effect

    section.command_receipt.reset();
    section.spawn = "  ";
    auto empty = shell_spawn(args(), env);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "empty spawn command");
    // A blank command is found only after the rotation, so a failed spawn can still have changed
    // the token.
    EXPECT_TRUE(shell_link_token_read(dir()));  // the token had already rotated

    // An unknown placeholder is an error; it is not passed on to the program as text.
    section.spawn = "sleep {nope}";
    EXPECT_FALSE(shell_spawn(args(), env));

    // A bad owner or shell id is refused by the spawn itself, as both become parts of a path.
    auto bad_owner = args();
    bad_owner.owner = "../alice";
    EXPECT_FALSE(shell_spawn(bad_owner, env));
    auto bad_shell = args();
    bad_shell.shell = "..";
    EXPECT_FALSE(shell_spawn(bad_shell, env));
}

TEST_F(ShellHost, CloseKillsTheLiveTreeAndMarksTheShellOffline) {
    section.spawn = "sh -c \"sleep 30 & wait\"";
    const auto pid = spawn_ok();
    // The inner sleep is started by the shell a moment later. Without this wait `below` could be
    // empty, and the loop over it would check nothing.
    ASSERT_TRUE(test_support::eventually([&] { return !sys::process_descendants(pid).empty(); }));
    // The list has to be taken before the close: once the parent is dead, its children can no
    // longer be found below it.
    const auto below = sys::process_descendants(pid);
    set_status("online");
    EXPECT_EQ(shell_live_pid(dir(), env), pid);

    auto closed = shell_close(root(), "alice", name, section, env);
    ASSERT_TRUE(closed) << closed.error();
    // True means that the shell still exists after the close; an ephemeral shell gives false.
    EXPECT_TRUE(*closed);
    EXPECT_TRUE(gone(pid));
    for (auto p : below)
        EXPECT_TRUE(gone(p)) << p;
    EXPECT_EQ(store::shell_record_read(dir())->status, "offline");
    // The record stays but its process id is set to 0, so a later close or a check for a live
    // process finds nothing to act on.
    EXPECT_EQ(store::shell_launch_load(dir())->pid, 0u);
    EXPECT_FALSE(shell_live_pid(dir(), env));
    EXPECT_FALSE(fs::exists(dir() / link_token_file));
    // The current token is gone, so the closed shell can no longer be found by it, while the
    // retired file remains.
    EXPECT_TRUE(fs::exists(dir() / link_token_retired_file));
    // An ordinary close has nothing to report; the log lines are for refusals and survivors.
    EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST_F(ShellHost, CloseOfARecycledPidKillsNothing) {
    sys::SpawnSpec spec;
    spec.program = "sleep";
    spec.args = {"30"};
    auto other = sys::spawn_child(spec).value();
    // The process id is real, but the stamp is one higher than the true one. That is how a record
    // looks when its process has ended and the id has gone to another.
    write_text(dir() / "shell.launch.json",
               fmt::format(R"({{"pid":{},"pid_started_at":{},"launched_ms":1}})", other.pid(),
                           sys::process_start_stamp(other.pid()).value() + 1));
    auto closed = shell_close(root(), "alice", name, section, env);
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_TRUE(sys::pid_alive(other.pid()));
    EXPECT_TRUE(
        has_line(fmt::format("SHELL_KILL_REFUSED_GONE:{}: recorded pid={} is not the binary we launched",
                             dir().string(), other.pid())));
    // The live process is known not to be the launched one, so it does not count as a survivor of
    // this shell.
    EXPECT_FALSE(has_line("SHELL_CLOSE_SURVIVOR:"));
    // The close was right to leave this process alone, so the test ends it itself.
    other.kill();
}

TEST_F(ShellHost, CloseOfAnUnprovenLaunchKeepsItAndSaysSo) {
    const auto pid = spawn_ok();
    // The probe cannot tell whether the process is the launched one. Close must then take the side
    // of not killing, even though here it really is the right process.
    env.probe = [](std::optional<std::uint32_t>, std::optional<std::uint64_t>) {
        return sys::ProcessLiveness::Unknown;
    };
    auto closed = shell_close(root(), "alice", name, section, env);
    // A refused kill is not a failed close: the call succeeds, the shell goes offline, and the two
    // log lines tell that something may still be running.
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_TRUE(sys::pid_alive(pid));
    EXPECT_TRUE(
        has_line(fmt::format("SHELL_KILL_REFUSED_UNPROVEN:{}: recorded pid={}", dir().string(), pid)));
    EXPECT_TRUE(has_line(fmt::format(
        "SHELL_CLOSE_SURVIVOR:alice/{}: a process is still alive at recorded pid={}", name, pid)));
    // The teardown can still end this process, because it asks the system directly and not through
    // the replaced probe.
    EXPECT_EQ(store::shell_record_read(dir())->status, "offline");
}

// A launch recorded without a stamp proves only that some process holds the
// id: that process (here one of the test's own) is never killed for it.
TEST_F(ShellHost, CloseOfALaunchWithoutAStampKillsNothing) {
    sys::SpawnSpec spec;
    spec.program = "sleep";
    spec.args = {"30"};
    auto other = sys::spawn_child(spec).value();
    // The record has an id and a launch time but no "pid_started_at", so there is nothing to
    // compare the live process with.
    write_text(dir() / "shell.launch.json", fmt::format(R"({{"pid":{},"launched_ms":1}})", other.pid()));
    auto closed = shell_close(root(), "alice", name, section, env);
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_TRUE(sys::pid_alive(other.pid()));
    // The line shares its prefix with the unknown probe result but names the missing stamp as the
    // reason.
    EXPECT_TRUE(has_line(fmt::format("SHELL_KILL_REFUSED_UNPROVEN:{}: recorded pid={} has no start stamp",
                                     dir().string(), other.pid())));
    EXPECT_EQ(store::shell_record_read(dir())->status, "offline");
    other.kill();
}

TEST_F(ShellHost, ClosingANeverLaunchedShellStillRetiresTheLink) {
    // The token is put there by hand, giving a shell that has a link and an online status but no
    // launch record.
    write_text(dir() / link_token_file, "0123456789abcdef0123456789abcdef");
    // A notice is configured, so the empty spool below shows that it was held back for want of a
    // process to read it.
    section.pre_close = "bye";
    set_status("online");
    auto closed = shell_close(root(), "alice", name, section, env);
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(store::shell_record_read(dir())->status, "offline");
    EXPECT_FALSE(shell_find_by_link_token(root(), "0123456789abcdef0123456789abcdef"));
    EXPECT_TRUE(store::spool_peek_pending(dir()).value().empty());  // no process: no notice
    EXPECT_TRUE(lines.empty());
}

TEST_F(ShellHost, CloseQueuesTheStampedNoticeAndWaitsForAGracefulExit) {
    // The binary ends by itself on the notice's grace: no kill is needed.
    section.spawn = "sleep 0.3";
    section.pre_close = "please leave";
    // Close waits up to this long for the program to go before it turns to killing.
    section.close_timeout_ms = 3000;
    const auto pid = spawn_ok();
    // Read before the close, which removes the current token; the notice below is checked with
    // this copy.
    const auto token = shell_link_token_read(dir()).value();
    const auto started_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(shell_close(root(), "alice", name, section, env));
    // The program ends after about 0.3 s. Staying below 2500 ms, when the timeout is 3000, shows
    // that close returns on the exit and does not sit out the whole wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, 2500ms);
    EXPECT_TRUE(gone(pid));
    const auto rows = store::spool_peek_pending(dir()).value();
    // Nothing pumps the spool here, so the notice is still pending and can be read back.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(link_unstamp(link_key_derive(token), rows[0].body),
              shellchan_render_close("alice", "please leave"));
}

TEST_F(ShellHost, EphemeralShellIsRemovedAtClose) {
    section.ephemeral = true;
    spawn_ok();
    auto closed = shell_close(root(), "alice", name, section, env);
    ASSERT_TRUE(closed) << closed.error();
    // The result says whether the shell is still there: false here, and its whole directory is
    // gone with spool, record and tokens.
    EXPECT_FALSE(*closed);
    EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(ShellHost, UnrecordableLaunchIsKilledAndTheSpawnFails) {
    // With a directory in its place the launch record cannot be written, so the spawn fails after
    // the program has been started.
    fs::create_directories(dir() / "shell.launch.json");  // the record cannot replace a directory
    section.spawn = "sleep 31";
    auto pid = shell_spawn(args(), env);
    ASSERT_FALSE(pid);
    EXPECT_TRUE(pid.error().starts_with("record launch: ")) << pid.error();
    // A process without a record could never be closed later, so it must be stopped at once, and
    // the error says that this was done.
    EXPECT_TRUE(pid.error().ends_with("; newly spawned child stopped; previous identity retained"))
        << pid.error();
    ASSERT_EQ(lines.size(), 1u);
    // The log line and the returned error carry the same text, and it is logged only once.
    EXPECT_EQ(lines[0], fmt::format("SHELL_LAUNCH_PUBLICATION_FAILED:{}: {}", dir().string(), pid.error()));
    // The duration of 31 sets this child apart from the 30 second sleeps that other tests use.
    EXPECT_TRUE(test_support::eventually([] { return live_children_naming("sleep 31").empty(); }, 2s));
}

TEST_F(ShellHost, RoutedLaunchFollowsTheDrivesHubsAnswer) {
    using K = LaunchRouteOutcome::Kind;
    LaunchRouteOutcome answer;
    int routed = 0;
    // The route is a stub that counts its calls and gives whatever `answer` holds at that moment,
    // so one lambda serves all the cases below.
    env.launch_route = [&](std::string_view owner, std::string_view shell, const fs::path& r) {
        ++routed;
        EXPECT_EQ(owner, "alice");
        EXPECT_EQ(shell, name);
        EXPECT_EQ(r, root());
        return answer;
    };

    // The process id comes straight from the answer; no token appears on disk, because nothing was
    // launched here.
    answer = {K::Launched, "", 777};
    EXPECT_EQ(shell_spawn_routed(true, args(), env), 777u);
    EXPECT_FALSE(fs::exists(dir() / link_token_file));  // the daemon launched it, not this process

    // A failure reported by the route is final and is not followed by an attempt in this process.
    answer = {K::Failed, "launch: nope", 0};
    auto failed = shell_spawn_routed(true, args(), env);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ShellSpawnError::Kind::Failed);
    EXPECT_EQ(failed.error().text, "launch: nope");

    // The launch was accepted and may well have happened. Starting one here as well could give
    // two, so the caller gets an error kind of its own.
    answer = {K::Indeterminate, "accepted, never reported", 0};
    auto unknown = shell_spawn_routed(true, args(), env);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ShellSpawnError::Kind::OutcomeUnknown);
    EXPECT_FALSE(fs::exists(dir() / link_token_file));

    // This is the answer that proves nothing was started elsewhere, so launching in this process
    // is allowed, and a log line says that it happened.
    answer = {K::NotAccepted, "no daemon answered", 0};
    auto here = shell_spawn_routed(true, args(), env);
    ASSERT_TRUE(here);
    remember(dir());
    EXPECT_EQ(lines.back(),
              fmt::format(
                  "SHELL_LAUNCH_IN_PROCESS:{}: no daemon answered — spawning from THIS process instead, so "
                  "the binary joins THIS process's Job Object (a DETACH_BREAKAWAY_DENIED line names it); the "
                  "first daemon-side wake re-spawns it job-neutrally",
                  name));
    // Kept to compare after the next call: a second launch would rotate the token, so an equal one
    // proves that none took place.
    const auto token = shell_link_token_read(dir());

    // Unanswered while that launch lives: stand down, start nothing.
    answer = {K::Unanswered, "no ack in 5 s", 0};
    // The caller gets the id of the launch that is already running, as if it had just been made.
    EXPECT_EQ(shell_spawn_routed(true, args(), env), *here);
    EXPECT_TRUE(lines.back().starts_with(fmt::format(
        "SHELL_LAUNCH_ALREADY_LIVE:{}: a launch of this instance is already running (pid={})", name, *here)));
    EXPECT_EQ(shell_link_token_read(dir()), token);
    // Five answers were set, and the route was asked once for each; there are no silent retries.
    EXPECT_EQ(routed, 5);

    // Without the route flag, and for a "stdin" shell, the route is never asked.
    section.command_receipt = CommandReceipt::Http;
    // The flag is true in this call, yet the Http receipt is refused without asking the route, so
    // the count stays at 5.
    EXPECT_FALSE(shell_spawn_routed(true, args(), env));
    EXPECT_EQ(routed, 5);
}

TEST_F(ShellHost, StdinShellRunsAsABrokerSession) {
    test_support::TempDir runtime;
    const auto socket = (runtime.path / "broker.sock").string();
    // The broker starts with no sessions, so the one it reports must come from the spawn request.
    FakeBroker broker(socket, {});
    env.ensure_daemon = [] { return std::expected<void, std::string>(); };
    // The socket is supplied through the environment, which points the spawn to the fake instead
    // of a real daemon.
    env.broker_socket = [&] { return std::expected<std::string, std::string>(socket); };
    section.command_receipt = CommandReceipt::Stdin;
    section.spawn = "cat -u";

    auto pid = shell_spawn(args(), env);
    ASSERT_TRUE(pid) << pid.error();
    // The id is the one the fake broker names. It belongs to no child of this test, so it is not
    // registered for the teardown.
    EXPECT_EQ(*pid, 4242u);
    const auto spawns = broker.spawns();
    ASSERT_EQ(spawns.size(), 1u);
    // The command "cat -u" is split into program and arguments before it is sent, so the broker
    // gets no shell command line.
    EXPECT_EQ(spawns[0].program, "cat");
    EXPECT_EQ(spawns[0].args, std::vector<std::string>{"-u"});
    EXPECT_EQ(spawns[0].rows, 24);
    EXPECT_EQ(spawns[0].cols, 512);
    EXPECT_EQ(spawns[0].endpoint, "alice/shells/" + name);
    // The whole map is compared, so an extra variable in the request would fail the test. The
    // value is the token this launch has just written.
    EXPECT_EQ(spawns[0].env,
              (std::map<std::string, std::string>{{"VYN_LINK_TOKEN", *shell_link_token_read(dir())}}));
    EXPECT_EQ(store::shell_launch_load(dir())->pid, 4242u);

    // A session whose launch cannot be recorded is torn down again.
    fs::remove(dir() / "shell.launch.json");
    // The same obstacle as for a directly launched program: a directory where the record should
    // go.
    fs::create_directories(dir() / "shell.launch.json");
    auto unrecorded = shell_spawn(args(), env);
    ASSERT_FALSE(unrecorded);
    // Unlike a child of this process, the session can only be asked to end, so the error calls its
    // completion unconfirmed.
    EXPECT_TRUE(
        unrecorded.error().ends_with("; teardown requested for newly spawned session=7; completion "
                                     "unconfirmed; previous identity retained"))
        << unrecorded.error();
    // The request reaches the fake on its own time, so the list is polled until session 7 shows
    // up.
    EXPECT_TRUE(
        test_support::eventually([&] { return broker.teardowns() == std::vector<std::uint64_t>{7}; }));
    EXPECT_TRUE(has_line(fmt::format("SHELL_LAUNCH_PUBLICATION_FAILED:alice/{}: record launch: ", name)));

    env.ensure_daemon = [] {
        return std::expected<void, std::string>(std::unexpect,
                                                "daemon stopped by operator — vyn node start to resume");
    };
    auto stopped = shell_spawn(args(), env);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "daemon start: daemon stopped by operator — vyn node start to resume");
    // The two spawns from before are all there is: a daemon stopped by its operator ends the
    // launch before the broker is reached.
    EXPECT_EQ(broker.spawns().size(), 2u);
}

// The broker read the program's stamp before it could reap it; read here
// after the answer, it could be of whoever took the id since (here, the pid
// the fake broker names is this very process).
TEST_F(ShellHost, ABrokerLaunchRecordsTheStampTheBrokerRead) {
    test_support::TempDir runtime;
    const auto socket = (runtime.path / "broker.sock").string();
    FakeBroker broker(socket, {});
    env.ensure_daemon = [] { return std::expected<void, std::string>(); };
    env.broker_socket = [&] { return std::expected<std::string, std::string>(socket); };
    section.command_receipt = CommandReceipt::Stdin;
    // A live process is named on purpose: its true stamp could be read here, so a recorded 77 can
    // only have come from the broker's answer.
    broker.spawn_pid = static_cast<std::uint32_t>(::getpid());
    // The second round gives no stamp, and none may be recorded; filling the gap with a local
    // reading would tie the record to the wrong process.
    for (const std::optional<std::uint64_t> stamp :
         {std::optional<std::uint64_t>(77), std::optional<std::uint64_t>()}) {
        broker.spawn_stamp = stamp;
        ASSERT_TRUE(shell_spawn(args(), env));
        EXPECT_EQ(store::shell_launch_load(dir())->pid_started_at, stamp);
    }
}

// Names and texts are paired by position: the first text goes to "path", the second to "mode". The
// result is JSON text, so quotes inside a value are escaped.
TEST(ShellCmdArgs, PairsDeclaredNamesWithTheGivenTexts) {
    Shell section;
    section.capabilities["open"].args = {"path", "mode"};
    section.capabilities["beep"] = {};
    // Fewer texts than names is allowed; the names left over are simply omitted.
    EXPECT_EQ(shell_cmd_args(section, "open", {"a \"b\""}), R"({"path":"a \"b\""})");
    EXPECT_EQ(shell_cmd_args(section, "open", {"x", "r"}), R"({"path":"x","mode":"r"})");
    EXPECT_EQ(shell_cmd_args(section, "beep", {}), "{}");
    // One text more than the two declared names is an error that lists them, so nothing is dropped
    // unnoticed.
    EXPECT_EQ(shell_cmd_args(section, "open", {"1", "2", "3"}).error(),
              "op 'open' takes at most 2 arg(s) [path, mode], got 3");
    // The known ops are listed in sorted order, "beep" before "open", although "open" was added
    // first.
    EXPECT_EQ(shell_cmd_args(section, "zap", {}).error(),
              "unknown op 'zap' — the cmd capability set is [beep, open]; send-payload verbs and drive types "
              "are not "
              "listed here; see the adapter's manifest");
}

// Adds an adapter registry beside the root, since reconciling decides by the adapter's manifest
// and not by the fixture's section.
class ShellReconcile : public ShellHost {
  protected:
    fs::path adapters() const { return root().parent_path() / "adapters"; }
    // Writes both files a registered adapter needs, the record that makes it active and the
    // manifest with its shell section. Only the persistent flag varies.
    void register_tool(bool persistent) {
        write_text(adapters() / "tool" / "record.toml",
                   "name = \"tool\"\nkind = \"shell\"\nmode = \"copy\"\nsource_dir = \"/nowhere\"\n"
                   "registered_at_ms = 1\nactive = true\n");
        write_text(adapters() / "tool" / "manifest.toml",
                   fmt::format("[adapter]\nname = \"tool\"\nkind = \"shell\"\nversion = "
                               "\"1.0.0\"\nmin_vyn_core_version = \"0.70.0\"\n\n"
                               "[shell]\nspawn = \"sleep 30\"\npersistent = {}\n",
                               persistent));
    }
};

TEST_F(ShellReconcile, SuspendClosesOnlineShellsAndWakeRelaunchesPersistentOnes) {
    register_tool(true);
    // Checks that the registration loads before anything relies on it, so that a mistake in the
    // texts above shows here and not as a shell that fails to wake.
    auto loaded = runtime::registry::registry_load_option(adapters(), "tool");
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_TRUE(shell_manifest_section(adapters(), "tool"));
    const auto pid = spawn_ok();
    set_status("online");
    // A second shell that is never launched: the close has to pass it by, while the wake has to
    // start it.
    const auto idle = store::shell_create(root(), "alice", "tool", std::nullopt).value();
    const auto idle_dir = root() / "alice" / "shells" / idle;

    // The two flags choose the direction: true and false close the owner's shells, false and true
    // wake them. The result holds messages, so an empty one means that nothing went wrong.
    auto closing = shell_reconcile_owner(root(), "alice", adapters(), true, false, env);
    EXPECT_TRUE(closing.empty()) << closing.front();
    EXPECT_TRUE(gone(pid));
    EXPECT_EQ(store::shell_record_read(dir())->status, "offline");
    EXPECT_FALSE(fs::exists(idle_dir / link_token_file));  // offline shells are not touched by a close

    auto waking = shell_reconcile_owner(root(), "alice", adapters(), false, true, env);
    EXPECT_TRUE(waking.empty()) << waking.front();
    // Both come up, the one just closed and the one that never ran: waking goes by the adapter's
    // persistent setting, not by an earlier launch.
    for (const auto& d : {dir(), idle_dir}) {
        auto live = shell_live_pid(d, env);
        ASSERT_TRUE(live) << d;
        // These launches were made by the reconcile and not by spawn_ok, so they have to be
        // registered here or the teardown would miss them.
        remember(d);
        EXPECT_TRUE(shell_link_token_read(d));
    }
}

TEST_F(ShellReconcile, ShellsOfANonPersistentOrMissingAdapterStayOffline) {
    // No adapter is registered yet. The shell is skipped and no message is returned, so a missing
    // adapter does not count as an error.
    auto waking = shell_reconcile_owner(root(), "alice", adapters(), false, true, env);
    EXPECT_TRUE(waking.empty());
    EXPECT_FALSE(fs::exists(dir() / link_token_file));
    register_tool(false);
    // Shows that the manifest can be read now, so the shell stays offline because of its
    // persistent flag and not for want of an adapter.
    ASSERT_TRUE(shell_manifest_section(adapters(), "tool"));
    waking = shell_reconcile_owner(root(), "alice", adapters(), false, true, env);
    EXPECT_TRUE(waking.empty());
    // A launch would have written a token before starting anything, so its absence shows that none
    // was tried.
    EXPECT_FALSE(fs::exists(dir() / link_token_file));
}

}  // namespace vyn::hubs::shell_host_test
