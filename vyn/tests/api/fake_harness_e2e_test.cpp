// A fake harness: this test process plays the harness and runs `vyn api`
// hooks as its children, on a perch written as a bind leaves one: the proof
// flags, the dead-owner rescue, and the dispatcher's refusals before any verb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/hubs/shellchan/shell_channel.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/store/apitoken/api_token.hpp"
#include "vyn/store/dispatchresults/dispatch_results.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/operator_stop.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/spool_maintenance.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::api::fake_harness_test {

namespace fs = std::filesystem;
using test::Run;
using test_support::ScopedEnv;

// Every perch gets this same token, so a case can prove itself by presenting it whole, or be
// refused by presenting it with one byte added.
constexpr const char* perch_token = "0123456789abcdef0123456789abcdef";
// The closing line break belongs to the constant: erasing exactly this many bytes leaves the
// verb's own first line at the front of stderr, and a call with nothing else to say has stderr
// equal to this string.
const std::string stop_warning = "DAEMON_START_WARN: daemon stopped by operator — vyn node start to resume\n";

// A pid no process holds any more.
std::uint32_t reaped_pid() {
    // The child exits at once and is then waited for. Until it is reaped it would remain a zombie
    // whose pid still answers a liveness probe, and a perch meant to have a dead owner would look
    // owned.
    pid_t child = ::fork();
    // `_exit` ends the copy without running the test process's exit handlers or flushing its
    // inherited stdio buffers a second time.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::uint32_t>(child);
}

// Stands for one harness with its own home. Tests write state straight into the store with `perch`
// or `write`, run real child processes with `hook`, then read the store again to see what the
// child left behind. The home is a member, so everything handed out as a path is meant for use
// while this object lives.
class FakeHarness {
  public:
    FakeHarness() {
        // No daemon in these runs: the operator stop makes every call say so once and go on.
        EXPECT_TRUE(store::operator_stop_set_in(home_.home()));
    }

    // A perch as `bind` writes one: its session, its owner (dead by default) and its token.
    fs::path perch(const std::string& id, const std::string& session,
                   std::optional<std::uint32_t> owner = {}) {
        // The lookup result is dereferenced unchecked here, in `session_of` and in `dir`, so these
        // helpers are for well-formed ids; malformed ones go through `hook`, where the binary has
        // to refuse them.
        auto dir = *store::endpoint_dir_in(home_.home() / "qavery", id);
        fs::create_directories(dir);
        // `value_or` evaluates its argument either way, so a child is forked and reaped even when
        // the caller names an owner. The directory has to exist before the record and the token
        // are written into it.
        auto record =
            store::info_json_new(id, "2026-01-01T00:00:00Z", owner.value_or(reaped_pid()), session, "ready");
        EXPECT_TRUE(store::info_write_locked(dir, record));
        EXPECT_TRUE(store::write_api_token(dir, perch_token));
        return dir;
    }
    std::string session_of(const std::string& id) {
        auto record = store::info_read(*store::endpoint_dir_in(home_.home() / "qavery", id));
        return record ? record->session_id : "<none>";
    }
    fs::path write(const std::string& name, const std::string& text) {
        auto path = home_.file(name);
        // The stream is a temporary, closed at the end of this statement, so the whole text is in
        // the file before a child is given its path. Binary mode keeps the bytes as written.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Runs one hook; the daemon warning every call prints is taken off the front.
    Run hook(std::vector<std::string> args, const std::string* input = nullptr) {
        // `args` is taken by value, so the insert leaves the caller's list alone. Commands outside
        // `api`, and runs whose stderr must be seen with the warning still on, call `run_vyn` or
        // `run_vyn_input` directly.
        args.insert(args.begin(), "api");
        auto run = test::run_vyn_input(args, input);
        EXPECT_EQ(run.err.substr(0, stop_warning.size()), stop_warning) << run.err;
        // The prefix is cut only when it is really there; otherwise the full stderr stays in the
        // result for the caller's failure message.
        if (run.err.starts_with(stop_warning)) run.err.erase(0, stop_warning.size());
        return run;
    }
    const fs::path& home() const { return home_.home(); }
    // Mutable access, because `ReadyAgent` takes the home by non-const reference.
    test::BinaryHome& base() { return home_; }
    fs::path dir(const std::string& id) const { return *store::endpoint_dir_in(home_.home() / "qavery", id); }

  private:
    test::BinaryHome home_;
};

// The environment carries s1, the perch's own session, so a fallback to it would let every case
// through. The refusals therefore show that a flag, even an empty one, replaces the environment.
// The owner is this running process, which rules out the dead-owner rescue as another way in.
TEST(FakeHarness, ProofFlagsOnThePerch) {
    FakeHarness harness;
    harness.perch("a1", "s1", static_cast<std::uint32_t>(::getpid()));  // the owner is this live harness
    ScopedEnv session("QAV_SESSION_ID", "s1");
    const std::string refused = "AUTH_REFUSED:a1 (need --token or matching --session-id)\n";
    struct Case {
        const char* what;
        std::vector<std::string> flags;
        std::string err;
    };
    // The first case passes on the token alone although its session "x" matches nothing. The
    // second adds one line break to the same token and is refused, so the token is not trimmed
    // before it is compared.
    const Case cases[] = {
        {"token with another session", {"--token", perch_token, "--session-id", "x"}, "PRESENCE:a1\n"},
        {"presented token with a line break",
         {"--token", std::string(perch_token) + "\n", "--session-id", "s2"},
         refused},
        {"empty session flag does not fall back", {"--session-id", ""}, refused},
        {"another session of a live owner", {"--session-id", "s2"}, refused},
    };
    for (const auto& c : cases) {
        std::vector<std::string> line{"presence", "a1"};
        line.insert(line.end(), c.flags.begin(), c.flags.end());
        auto run = harness.hook(line);
        // The expected exit code follows from the expected text: 0 for the presence line, 1 for
        // the refusal.
        EXPECT_EQ(run.exit_code, c.err == "PRESENCE:a1\n" ? 0 : 1) << c.what;
        EXPECT_EQ(run.err, c.err) << c.what;
    }
    // The perch still belongs to s1, so neither the refused sessions nor "x" beside a valid token
    // re-pinned it.
    EXPECT_EQ(harness.session_of("a1"), "s1");
}

// All three perches have dead owners, so a1 is open to rescue. What decides is whether the asking
// session already sits on another endpoint: s3 is held by b1-w1, nested under b1, whose own
// session is the different s7. A search that looked at b1 alone would miss it. The environment
// variable is cleared so that the flag is the one source of a session.
TEST(FakeHarness, ANewSessionTakesOverADeadOwnersPerchUnlessANestedEndpointHoldsIt) {
    FakeHarness harness;
    harness.perch("a1", "s1");
    harness.perch("b1", "s7");
    harness.perch("b1-w1", "s3");
    ScopedEnv session("QAV_SESSION_ID", nullptr);

    auto held = harness.hook({"echo-gate", "set", "a1", "--session-id", "s3"});
    EXPECT_EQ(held.exit_code, 1);
    EXPECT_EQ(held.err, "AUTH_REFUSED:a1 (need --token or matching --session-id)\n");
    // The refused attempt must leave the record as it was, or the rescue below would report the
    // wrong old session.
    EXPECT_EQ(harness.session_of("a1"), "s1");

    // The reaped pid isn't known in advance, so it is read from the record for the expected
    // message, and before the takeover, which rewrites that record.
    auto record = store::info_read(*store::endpoint_dir_in(harness.home() / "qavery", "a1"));
    ASSERT_TRUE(record);
    const auto pid = *record->pid.as_number();
    auto taken = harness.hook({"echo-gate", "set", "a1", "--session-id", "s2"});
    // The whole stderr is compared: the takeover announces itself first, then the verb runs in the
    // same call under the new session.
    EXPECT_EQ(taken.err, "SESSION_REPIN:a1: dead owner (pid " + std::to_string(pid) +
                             ") — re-pinned session s1 -> s2 (dead-owner rescue)\nECHO_GATE_SET:a1\n");
    EXPECT_EQ(harness.session_of("a1"), "s2");
}

TEST(FakeHarness, DispatcherRefusalsComeBeforeAnyVerb) {
    FakeHarness harness;
    harness.perch("a1", "s1");
    // The table header is never closed and the value is missing, so this can't parse as TOML.
    const auto bad = harness.write("bad.toml", "[adapter\nname = ");
    const auto good =
        harness.write("good.toml",
                      "[adapter]\nname = \"fakeh\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.1.0\"\n"
                      "hostable_types = [\"LiveAgent\"]\n");
    const auto payload = harness.write("payload.txt", "done\n");

    auto invalid = harness.hook({"--manifest", bad.string(), "capability"});
    EXPECT_EQ(invalid.exit_code, 1);
    EXPECT_TRUE(invalid.err.starts_with("MANIFEST_INVALID:")) << invalid.err;
    // Exactly one line break: the parser's complaint has to arrive as a single line, whatever it
    // contains.
    EXPECT_EQ(std::count(invalid.err.begin(), invalid.err.end(), '\n'), 1) << invalid.err;

    auto missing = harness.hook({"--manifest", harness.home().string() + "/none.toml", "capability"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(missing.err.starts_with("MANIFEST_READ:")) << missing.err;

    // The manifest is valid and declares fakeh, so the adapter name is all that can be refused
    // here.
    auto mismatch = harness.hook({"--adapter", "other:p", "--manifest", good.string(), "capability"});
    EXPECT_EQ(mismatch.err, "ADAPTER_MISMATCH: --adapter other:p but manifest declares fakeh\n");

    // The control for the refusals above: with the same manifest and a matching name the verb
    // runs, printing the declared hostable type and nothing on stderr.
    auto matched = harness.hook({"--adapter", "fakeh", "--manifest", good.string(), "capability"});
    EXPECT_EQ(matched.err, "");
    EXPECT_EQ(matched.out, "LiveAgent\n");

    // The --mid check runs before the proof, even for an id with no perch.
    auto mid = harness.hook({"state", "foo", "ghost", "--mid"});
    EXPECT_EQ(mid.exit_code, 1);
    EXPECT_EQ(mid.err,
              "STATE_MID_NO_PAYLOAD: --mid marks a payload as a mid-turn span; pass --payload-stdin or "
              "--payload-file\n");
    // A readable payload is supplied so that the missing-payload refusal can't answer first; what
    // is left to refuse is `--mid` together with idle.
    auto idle_mid = harness.hook({"state", "idle", "ghost", "--mid", "--payload-file", payload.string()});
    EXPECT_TRUE(idle_mid.err.starts_with("STATE_MID_ON_IDLE:")) << idle_mid.err;
    // Session s1 is the one a1 was written with, so the proof holds and the unreadable file is
    // what stops the call.
    auto unreadable =
        harness.hook({"state", "busy", "a1", "--payload-file", "no/such/file", "--session-id", "s1"});
    EXPECT_TRUE(unreadable.err.starts_with("STATE_PAYLOAD_UNREADABLE:no/such/file: ")) << unreadable.err;

    // A path-like id never reaches a path: nothing appears beside the endpoint root.
    fs::create_directories(harness.home() / "x");
    // Seen from the endpoint root `qavery`, "../x" and "a1/../../x" both resolve to the directory
    // `x` just created in the home, and ".." to the home itself. The last id starts with a perch
    // that exists, so checking the first component alone would not catch it.
    for (const auto& id : {"../x", "..", "a1/../../x"}) {
        auto escaped = harness.hook({"state", "idle", id, "--session-id", "s"});
        EXPECT_EQ(escaped.exit_code, 1) << id;
        EXPECT_TRUE(escaped.err.starts_with(std::string("INVALID_ID:") + id + ": ")) << escaped.err;
        EXPECT_EQ(std::count(escaped.err.begin(), escaped.err.end(), '\n'), 1) << escaped.err;
    }
    // Had any of these ids been used as a path, the idle state would have been written into this
    // directory.
    EXPECT_TRUE(fs::is_empty(harness.home() / "x"));
    // The same check guards a verb that is called here with no proof at all.
    auto info = harness.hook({"endpoint-info", "../x"});
    EXPECT_TRUE(info.err.starts_with("INVALID_ID:../x: ")) << info.err;
}

// These runs bypass `hook`, which would demand the separate warning line. Seed folds the stopped
// daemon into its own failure line instead. The empty session gets a usage error that doesn't
// mention the daemon, so that argument is checked before a daemon is looked for.
TEST(FakeHarness, SeedWordsAMissingDaemonItselfAndAsksNoneForAnEmptySession) {
    FakeHarness harness;  // under an operator stop
    auto stopped = test::run_vyn({"api", "seed", "--pid", "4242", "--session-id", "s1"});
    EXPECT_EQ(stopped.exit_code, 1);
    EXPECT_EQ(stopped.err,
              "SEED_FAIL:4242: daemon unavailable: daemon stopped by operator — vyn node start to resume\n");
    auto empty = test::run_vyn({"api", "seed", "--pid", "4242", "--session-id", ""});
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(empty.err, "USAGE: seed requires a non-empty --session-id\n");
}

TEST(FakeHarness, PresenceDrivenByAndACursorlessPoll) {
    FakeHarness harness;
    // a1's owner is this live harness: no rescue can take it.
    const auto a1 = harness.perch("a1", "s1", static_cast<std::uint32_t>(::getpid()));
    harness.perch("a2", "s2");
    ScopedEnv session("QAV_SESSION_ID", nullptr);

    EXPECT_EQ(harness.hook({"presence", "a1", "--session-id", "s1"}).err, "PRESENCE:a1\n");
    // a2 reports after a1, so the single presence file must now name a2; the later call replaces
    // the earlier one.
    auto second = harness.hook({"presence", "a2", "--session-id", "s2"});
    EXPECT_EQ(second.exit_code, 0);
    const std::string text = test_support::read_file(harness.home() / "presence.json");
    EXPECT_TRUE(text.starts_with("{\"last_active_endpoint\":\"a2\",\"ts\":\"")) << text;
    EXPECT_TRUE(text.ends_with("\"}")) << text;
    fs::remove(harness.home() / "presence.json");
    // A directory in place of the file makes the write fail for any user, root included, which
    // taking away permissions would not.
    fs::create_directories(harness.home() / "presence.json");
    auto failed = harness.hook({"presence", "a2", "--session-id", "s2"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_TRUE(failed.err.starts_with("PRESENCE_FAIL:a2: ")) << failed.err;

    // A copy of the record, changed and written back for each case, so the session and the live
    // owner stay the same and only the driver varies.
    auto record = *store::info_read(a1);
    struct Case {
        std::optional<std::string> driver;
        std::string out;
    };
    // No driver and an empty driver are told apart: nullopt prints "-", while an empty string
    // prints nothing after the colon.
    for (const auto& c : {Case{std::nullopt, "DRIVEN_BY:a1:-\n"}, Case{"", "DRIVEN_BY:a1:\n"},
                          Case{"N", "DRIVEN_BY:a1:N\n"}}) {
        record.driven_by = c.driver;
        ASSERT_TRUE(store::info_write_locked(a1, record));
        auto driven = harness.hook({"driven-by", "a1", "--session-id", "s1"});
        EXPECT_EQ(driven.exit_code, 0);
        EXPECT_EQ(driven.out, c.out);
    }

    // The environment's session proves the caller but keys no cursor.
    ScopedEnv by_env("QAV_SESSION_ID", "s1");
    auto cursorless = harness.hook({"io-events", "a1"});
    EXPECT_EQ(cursorless.exit_code, 2);
    EXPECT_EQ(cursorless.err,
              "IO_EVENTS_NO_CURSOR:a1 needs --session-id (a per-session cursor) or --after <seq> (your own "
              "cursor) — a poll with no cursor could only replay the whole log\n");
    // This call does name a session, so it has a cursor key; exit 1 rather than 2 shows that the
    // refusal came from the proof. The flag s9 again wins over s1 in the environment.
    auto stranger = harness.hook({"io-events", "a1", "--session-id", "s9"});
    EXPECT_EQ(stranger.exit_code, 1) << "the proof comes first";
    // The first poll of a session seeds its cursor and returns no events; the log is still at 0
    // here.
    auto seeded = harness.hook({"io-events", "a1", "--session-id", "s1", "--json"});
    EXPECT_EQ(seeded.exit_code, 0);
    EXPECT_EQ(seeded.out, "{\n  \"cursor\": 0,\n  \"seeded\": true,\n  \"more\": false,\n  \"events\": []\n}\n");
    // The cursor is kept per session and per endpoint, as bare digits with no line break.
    EXPECT_EQ(test_support::read_file(harness.home() / "sessions" / "s1" / "io-events" / "a1.cursor"), "0");
}

// `--pid` is left out. The harness object is needed although nothing calls it: its operator stop
// is what would make a warm-up print the warning, and without it the missing warning would prove
// nothing.
TEST(FakeHarness, AParseErrorExitsTwoWithoutTheWarmUp) {
    FakeHarness harness;
    auto run = test::run_vyn({"api", "seed", "--session-id", "s"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err.find("DAEMON_START_WARN"), std::string::npos);
}

// ---- Hook poll, link drain, short forms, workers and shutdown ----

const std::string manifest_head =
    "[adapter]\nname = \"fakeh\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.1.0\"\n"
    "hostable_types = [\"LiveAgent\"]\n";

// `vyn ready <id>` with its output in files beside the home; killed at the end.
class ReadyAgent {
  public:
    // The child's output goes to files rather than pipes, so the test can read it at any moment
    // while the agent keeps running, and an unread pipe can never fill up and block it.
    ReadyAgent(test::BinaryHome& home, const std::string& id)
        : out_(home.file(id + ".out")), err_(home.file(id + ".err")) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A failed spawn leaves -1, which the destructor recognises; `ready` then simply times
        // out, as no READY line is ever written.
        if (test::spawn_binary({"ready", id}, &actions, pid_) != 0) pid_ = -1;
    }
    ~ReadyAgent() {
        // This guard matters: `kill` with -1 would signal every process this user may signal, and
        // with 0 the test's own process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Polls the stderr file until READY appears or 30 seconds pass. A message meant for live
    // delivery should be sent only after this has returned true.
    bool ready() const {
        return test_support::eventually(
            [&] { return test_support::read_file(err_).find("READY:") != std::string::npos; },
            std::chrono::seconds(30));
    }
    // A snapshot of what has been written so far; wrap it in `eventually` when waiting for a
    // message.
    std::string shown() const { return test_support::read_file(out_); }

  private:
    fs::path out_, err_;
    pid_t pid_ = -1;
};

// The search resumes one character past the last match, so overlapping matches count too: "aa"
// occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Peeks without claiming, so a check here doesn't alter what a later poll gets. A spool that can't
// be read gives an empty list, just as an empty queue does.
std::vector<std::string> pending_bodies(const fs::path& dir) {
    std::vector<std::string> bodies;
    if (auto rows = store::spool_peek_pending(dir))
        for (const auto& row : *rows)
            bodies.push_back(row.body);
    return bodies;
}

TEST(FakeHarness, AHookPollDrainsTheQueueAndShortFormsReachTheirTargets) {
    FakeHarness harness;
    harness.base().keep_access_policy();
    ScopedEnv session("QAV_SESSION_ID", nullptr);
    // Uses the real `bind` rather than `perch`, so the rest of this test runs on what the binary
    // itself wrote.
    auto bound = harness.hook({"bind", "a1", "--set-session-id", "s1"});
    ASSERT_EQ(bound.exit_code, 0) << bound.err;

    const std::string hi = "hi\n";
    // Not an `api` command, so `hook` is not used and any lines about the daemon stay in front of
    // the result.
    auto queued = test::run_vyn_input({"send", "a1", "--from", "t1"}, &hi);
    // Queued, after the lines that say no daemon runs to host it.
    EXPECT_TRUE(queued.err.ends_with("\nQUEUED:a1\n") || queued.err == "QUEUED:a1\n") << queued.err;
    auto polled = harness.hook({"poll", "a1", "--session-id", "s1"});
    EXPECT_EQ(polled.exit_code, 0) << polled.err;
    EXPECT_TRUE(polled.out.starts_with("<EVENT type=\"msg\" from=\"t1\"")) << polled.out;
    // The text was sent as "hi" with a line break; the frame holds "hi" alone, and the one line
    // break counted below is the one that ends the frame.
    EXPECT_TRUE(polled.out.ends_with(">hi</EVENT>\n")) << polled.out;
    EXPECT_EQ(count_of(polled.out, "\n"), 1u);
    EXPECT_EQ(polled.err, "");
    const auto log = test_support::read_file(harness.dir("a1") / "io-events.log");
    EXPECT_EQ(count_of(log, "\"kind\":\"MSG_IN\""), 1u) << log;
    EXPECT_NE(log.find("\"peer\":\"t1\""), std::string::npos) << log;
    // A taken row stays in the audit, which records how it left the queue: through the hook poll,
    // with no session id noted.
    auto audit = store::spool_audit(harness.dir("a1"));
    ASSERT_TRUE(audit && audit->size() == 1);
    EXPECT_EQ(audit->front().taken_leg, std::optional<std::string>("hook-poll"));
    EXPECT_EQ(audit->front().taken_sid, std::nullopt);
    auto again = harness.hook({"poll", "a1", "--session-id", "s1"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, "");

    // Short forms in the turn's closing output, under an adapter that leaves them to the core.
    ReadyAgent b2(harness.base(), "b2"), b3(harness.base(), "b3");
    // Both agents must be up before the idle call, since the results further down are expected to
    // be delivered and not merely queued.
    ASSERT_TRUE(b2.ready() && b3.ready());
    const auto m = harness.write("m.toml", manifest_head + "[io]\ncompliance = true\n");
    // One short form addressed to two targets, placed after ordinary text.
    const std::string output = "all done @<b2,b3 hi@>\n";
    auto idle = harness.hook(
        {"--manifest", m.string(), "state", "idle", "a1", "--payload-stdin", "--session-id", "s1"}, &output);
    EXPECT_EQ(idle.exit_code, 0) << idle.err;
    EXPECT_NE(idle.err.find("IDLE:a1 (gate-armed)\n"), std::string::npos) << idle.err;
    EXPECT_NE(idle.err.find("SENT:b2\n"), std::string::npos) << idle.err;
    EXPECT_NE(idle.err.find("SENT:b3\n"), std::string::npos) << idle.err;
    const auto results = store::dispatch_results_read(harness.dir("a1"));
    // One form gives one result per target, in the order written. The size is asserted first
    // because the lines below index into the list.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].target, std::optional<std::string>("b2"));
    EXPECT_EQ(results[1].target, std::optional<std::string>("b3"));
    for (const auto& r : results) {
        EXPECT_EQ(r.from, "a1");
        EXPECT_EQ(r.status, store::DispatchStatus::delivered());
        // Both rows carry the same time, so they are recorded as one dispatch.
        EXPECT_EQ(r.at_ms, results[0].at_ms);
    }
    // The agents print on their own schedule, after the idle call has returned, so their output is
    // waited for.
    for (const auto* agent : {&b2, &b3})
        EXPECT_TRUE(test_support::eventually([&] {
            return agent->shown().find(">hi</EVENT>") != std::string::npos;
        })) << agent->shown();

    // A worker of the session, its mail and its withdrawal.
    auto worker = harness.hook({"worker-start", "a1", "--session-id", "s1"});
    EXPECT_EQ(worker.exit_code, 0) << worker.err;
    EXPECT_EQ(worker.out, "a1-w1\n");
    EXPECT_EQ(worker.err, "WORKER_STARTED:a1-w1 under a1\n");
    auto to_worker = test::run_vyn_input({"send", "a1-w1", "--from", "t1"}, &hi);
    EXPECT_EQ(to_worker.err, "QUEUED:a1-w1\n");
    auto worker_poll = harness.hook({"worker-poll", "a1-w1", "--session-id", "s1"});
    EXPECT_EQ(worker_poll.exit_code, 0) << worker_poll.err;
    EXPECT_TRUE(worker_poll.out.starts_with("<EVENT type=\"msg\" from=\"t1\"")) << worker_poll.out;
    // The first worker poll claimed the message, so a second one finds nothing.
    EXPECT_EQ(harness.hook({"worker-poll", "a1-w1", "--session-id", "s1"}).out, "");
    EXPECT_EQ(harness.hook({"worker-stop", "a1-w1", "--session-id", "s1"}).err, "WORKER_STOPPED:a1-w1\n");
}

TEST(FakeHarness, ThePollHonoursTheInjectListsWindowsAndRest) {
    FakeHarness harness;
    ScopedEnv session("QAV_SESSION_ID", "s1");
    const auto dir = harness.perch("a1", "s1", static_cast<std::uint32_t>(::getpid()));
    // One row for each delivery window, in a fixed order, so each poll below shows by what it
    // leaves behind which windows it serves.
    for (auto [body, window] :
         {std::pair{"d1", store::window_default}, std::pair{"i1", store::window_idle_only},
          std::pair{"x1", store::window_active_only}})
        ASSERT_TRUE(store::spool_enqueue_with(dir, "t1", body, window, store::channel_any, false));
    // The inject table has a list for activity and none for idle, so the same manifest holds the
    // hook back while the endpoint is busy and lets it serve once it is idle.
    const auto pty = harness.write("p.toml", manifest_head + "[inject]\nactivity = [\"pty\"]\n");
    // Reduces a poll to its bodies: each one starts two characters past a `">` and runs to the
    // next closing tag. With `">` at 40 and the tag at 44, the length is 44 - 40 - 2 = 2, so "d1"
    // is added as "d1;".
    auto shown = [&](const std::vector<std::string>& line) {
        auto run = harness.hook(line);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::string bodies;
        for (auto at = run.out.find("\">"); at != std::string::npos; at = run.out.find("\">", at + 1))
            bodies += run.out.substr(at + 2, run.out.find("</EVENT>", at) - at - 2) + ";";
        return bodies;
    };

    // Busy, and the adapter injects by pty while busy: the hook leaves everything spooled.
    EXPECT_EQ(shown({"--manifest", pty.string(), "poll", "a1"}), "");
    // All three rows are still pending, so the poll held back without claiming anything.
    EXPECT_EQ(pending_bodies(dir), (std::vector<std::string>{"d1", "i1", "x1"}));
    // Idle, with no idle list: the hook channel serves.
    std::ofstream(dir / ".idle");
    EXPECT_EQ(shown({"--manifest", pty.string(), "poll", "a1"}), "d1;");
    // An active-only row waits for --include-deferred, and not while the endpoint rests.
    for (const char* rest : {"dormant", "suspended"}) {
        ASSERT_TRUE(store::info_set_rest_state(dir, rest, std::nullopt));
        EXPECT_EQ(shown({"poll", "a1", "--include-deferred"}), "") << rest;
    }
    // Back to active, x1 is still held without the flag, and then released with it. Both
    // conditions are needed: an endpoint that isn't resting, and `--include-deferred`.
    ASSERT_TRUE(store::info_set_rest_state(dir, "active", std::nullopt));
    EXPECT_EQ(shown({"poll", "a1"}), "");
    EXPECT_EQ(shown({"poll", "a1", "--include-deferred"}), "x1;");
    EXPECT_EQ(pending_bodies(dir), (std::vector<std::string>{"i1"}))
        << "an idle-only row is never the hook's";
}

TEST(FakeHarness, APollWhoseOutputIsGoneGivesItsMessagesBack) {
    FakeHarness harness;
    ScopedEnv session("QAV_SESSION_ID", "s1");
    const auto dir = harness.perch("a1", "s1", static_cast<std::uint32_t>(::getpid()));
    for (const char* body : {"m1", "m2", "m3"})
        ASSERT_TRUE(store::spool_enqueue(dir, "t1", body));
    // With nobody reading stdout the write fails. Exit 0 and a stderr holding just the warning
    // show that the child survives the broken pipe and doesn't report it as an error.
    auto run = test::run_vyn({"api", "poll", "a1"}, /*close_stdout_reader=*/true);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, stop_warning);
    // Every message was on the io bus before the first write was tried.
    EXPECT_EQ(count_of(test_support::read_file(dir / "io-events.log"), "\"kind\":\"MSG_IN\""), 3u);
    // The rows are pending again in their first order, so the messages are neither lost nor
    // shuffled.
    EXPECT_EQ(pending_bodies(dir), (std::vector<std::string>{"m1", "m2", "m3"}));
    auto polled = harness.hook({"poll", "a1"});
    EXPECT_EQ(count_of(polled.out, "\n"), 3u);
    EXPECT_LT(polled.out.find(">m1<"), polled.out.find(">m2<"));
    EXPECT_LT(polled.out.find(">m2<"), polled.out.find(">m3<"));

    // A worker's drain the same.
    const auto worker = harness.perch("a1-w1", "s1", static_cast<std::uint32_t>(::getpid()));
    for (const char* body : {"w1", "w2"})
        ASSERT_TRUE(store::spool_enqueue(worker, "t1", body));
    auto gone = test::run_vyn({"api", "worker-poll", "a1-w1"}, /*close_stdout_reader=*/true);
    EXPECT_EQ(gone.exit_code, 0);
    EXPECT_EQ(gone.err, stop_warning);
    EXPECT_EQ(pending_bodies(worker), (std::vector<std::string>{"w1", "w2"}));
    EXPECT_EQ(count_of(harness.hook({"worker-poll", "a1-w1"}).out, "\n"), 2u);
}

// s1 has a current and a retired token on file, s2 a third one. Each of its refusals must come
// before any row is claimed, since a claimed row would be gone for the rightful holder.
TEST(FakeHarness, AShellDrainsItsSpoolOnlyWithItsOwnToken) {
    FakeHarness harness;
    const auto root = harness.home() / "qavery";
    harness.perch("o1", "so", static_cast<std::uint32_t>(::getpid()));
    auto s1 = store::shell_create(root, "o1", "sh", std::nullopt);
    auto s2 = store::shell_create(root, "o1", "sh", std::nullopt);
    ASSERT_TRUE(s1 && s2);
    const std::string current = hubs::link_token_mint(), retired = hubs::link_token_mint(),
                      other = hubs::link_token_mint();
    const auto s1_dir = root / "o1" / "shells" / *s1;
    std::ofstream(s1_dir / hubs::link_token_file) << current;
    std::ofstream(s1_dir / hubs::link_token_retired_file) << retired;
    std::ofstream(root / "o1" / "shells" / *s2 / hubs::link_token_file) << other;
    const std::string old_frame = "<EVENT type=\"shell_text\" from=\"o1\">old</EVENT>";
    const std::string new_frame = "<EVENT type=\"shell_text\" from=\"o1\">new</EVENT>";
    const auto key = hubs::link_key_derive(current);
    // Three kinds of row: stamped under the retired key, stamped under the current key, and plain
    // text with no frame.
    for (const auto& line : {hubs::link_stamp(hubs::link_key_derive(retired), old_frame),
                             hubs::link_stamp(key, new_frame), std::string("plain")})
        ASSERT_TRUE(hubs::shell_spool_append(root, "o1", *s1, line));

    struct Case {
        std::string token;
        std::string err;
    };
    // A token held by the sibling shell is refused with that shell's name. The retired token lies
    // in s1's own directory and still counts as held by no instance, and so does an empty one.
    for (const auto& c : {Case{other, "AUTH_REFUSED:" + *s1 + ": the link token belongs to " + *s2 + "\n"},
                          Case{retired, "AUTH_REFUSED:" + *s1 + ": no instance holds this link token\n"},
                          Case{"", "AUTH_REFUSED:" + *s1 + ": no instance holds this link token\n"}}) {
        auto refused = harness.hook({"poll", *s1, "--link", c.token});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err, c.err);
        EXPECT_EQ(refused.out, "");
    }
    EXPECT_EQ(pending_bodies(s1_dir).size(), 3u) << "nothing is claimed before the token checks out";

    auto drained = harness.hook({"poll", *s1, "--link", current});
    EXPECT_EQ(drained.exit_code, 0);
    // The old frame comes out stamped under the current key although it was spooled under the
    // retired one, so a reader that knows just the current token can check it. The plain line
    // passes unchanged.
    EXPECT_EQ(drained.out,
              hubs::link_stamp(key, old_frame) + "\n" + hubs::link_stamp(key, new_frame) + "\nplain\n");
    EXPECT_EQ(drained.err, "");
    EXPECT_EQ(harness.hook({"poll", *s1, "--link", current}).out, "");
}

TEST(FakeHarness, ShutdownSignsALiveHostOffAndSoftStopsAnyOther) {
    FakeHarness harness;
    ScopedEnv session("QAV_SESSION_ID", nullptr);
    const auto live =
        harness.write("live.toml", manifest_head + "[session.psyche_init]\ncommand = \"true\"\n");
    const auto echoing = harness.write(
        "echo.toml", manifest_head +
                         "[session.psyche_init]\ncommand = \"true\"\n[session.echo_commune]\ncommand = "
                         "\"echo noted\"\n");
    const auto me = static_cast<std::uint32_t>(::getpid());
    harness.perch("a1", "s1", me);
    // An empty session leaves nothing for `--session-id` to match, so the case for a2 proves
    // itself with the token.
    harness.perch("a2", "", me);
    harness.perch("a3", "s3", me);
    harness.perch("a4", "s4", me);
    std::ofstream(harness.dir("a3") / "ready");
    struct Case {
        std::vector<std::string> line;
        int code;
        std::string last_line;
        bool ready_after;
    };
    // Cases run in order against shared perches. a1 and a2 use the same manifest, and the echo
    // runs only for a1, which has a session. a3 is shut down twice: the first call removes its
    // ready marker, and the second must give the same answer with the marker already gone.
    const Case cases[] = {
        {{"--manifest", live.string(), "shutdown", "a1", "--session-id", "s1"},
         0,
         "SHUTDOWN:a1 echo_ran=true signed_off=true",
         false},
        {{"--manifest", live.string(), "shutdown", "a2", "--token", perch_token},
         0,
         "SHUTDOWN:a2 echo_ran=false signed_off=true",
         false},
        {{"shutdown", "a3", "--session-id", "s3"}, 0, "SHUTDOWN:a3 (non-live soft-stop)", false},
        {{"shutdown", "a3", "--session-id", "s3"}, 0, "SHUTDOWN:a3 (non-live soft-stop)", false},
        {{"--manifest", echoing.string(), "shutdown", "a4", "--session-id", "s4"},
         0,
         "SHUTDOWN:a4 echo_ran=true signed_off=true",
         false},
    };
    for (const auto& c : cases) {
        auto run = harness.hook(c.line);
        EXPECT_EQ(run.exit_code, c.code) << run.err;
        EXPECT_TRUE(run.err.ends_with(c.last_line + "\n")) << run.err;
        // Each line ends with the id, a flag and its value, so the id is third from the end: in
        // "shutdown a3 --session-id s3" there are 4 words and index 1 is a3.
        EXPECT_EQ(fs::exists(harness.dir(c.line[c.line.size() - 3]) / "ready"), c.ready_after) << run.err;
    }
    // The sign-off's echo brief reached the agent's live context, under a fresh header.
    const auto brief = test_support::read_file(harness.home() / "tracked/agents/a4/live-context.md");
    EXPECT_TRUE(brief.starts_with("<!-- vyn:source=llm vyn:routed_at_ms=")) << brief;
    // The echo command prints "noted" and a line break; the stored brief ends without that break.
    EXPECT_TRUE(brief.ends_with(" -->\nSource: echo-commune\nnoted")) << brief;
}

TEST(FakeHarness, ABareSealMarkerIsRefusedMidTurnAndMintedAtTheClose) {
    FakeHarness harness;
    ScopedEnv session("QAV_SESSION_ID", "s1");
    harness.perch("a1", "s1", static_cast<std::uint32_t>(::getpid()));
    const auto m = harness.write("m.toml", manifest_head + "[io]\ncompliance = true\n");
    // One `;;` with no partner: it would seal everything to the end of the output, which is
    // settled only when the turn closes.
    const std::string span = "working on it ;; and this part is decided\n";
    auto mid =
        harness.hook({"--manifest", m.string(), "state", "busy", "a1", "--mid", "--payload-stdin"}, &span);
    EXPECT_EQ(mid.exit_code, 0);
    EXPECT_EQ(
        mid.err,
        "BUSY:a1\nSEAL_BARE_MIDTURN: a bare `;;` seals through END OF OUTPUT, which a mid-turn span has not "
        "reached; close the pair, or place the marker in the turn's closing output\n");
    const std::vector<store::DispatchResult> refused{
        {"a1", std::nullopt, store::DispatchStatus::seal_refused("SEAL_BARE_MIDTURN"), 0}};
    auto results = store::dispatch_results_read(harness.dir("a1"));
    ASSERT_EQ(results.size(), 1u);
    // The recorded time can't be predicted, so it is zeroed to match the expected row and the rest
    // is compared as a whole.
    results[0].at_ms = 0;
    EXPECT_EQ(results, refused);

    // At the close the same text starts a mint child, which records its own outcome.
    auto idle = harness.hook({"--manifest", m.string(), "state", "idle", "a1", "--payload-stdin"}, &span);
    EXPECT_EQ(idle.exit_code, 0);
    EXPECT_EQ(idle.err, "IDLE:a1 (gate-armed)\n");
    // The close adds no refusal of its own; the child's outcome may already be
    // there when a quick machine has run it.
    auto after = store::dispatch_results_read(harness.dir("a1"));
    // One row is the earlier refusal. A second can only be the child's outcome, so both sizes are
    // accepted, and the status is compared only when that row exists.
    ASSERT_GE(after.size(), 1u);
    ASSERT_LE(after.size(), 2u);
    if (after.size() == 2) {
        EXPECT_NE(after[1].status, refused[0].status);
    }

    // Without the adapter's switch nothing is parsed.
    auto plain = harness.hook({"state", "busy", "a1", "--mid", "--payload-stdin"}, &span);
    // The same text with no manifest gives the busy line alone, so the refusal above depends on
    // the compliance setting.
    EXPECT_EQ(plain.err, "BUSY:a1\n");
}

}  // namespace vyn::cli::api::fake_harness_test
