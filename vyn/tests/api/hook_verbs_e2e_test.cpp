// The endpoint hook verbs run as a harness runs them: `vyn api` children of
// this test process, on perches written as a bind leaves them, under an
// operator stop so no daemon is started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/policy/empower/empowerments.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/apitoken/api_token.hpp"
#include "vyn/store/custody/psyche_custody.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/operator_stop.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/store/worker_reap.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::api::hook_verbs_e2e_test {

namespace fs = std::filesystem;
using test::Run;
using test_support::read_file;
using test_support::ScopedEnv;

// Every child prints this line first on stderr because the operator stop is set. It has to match
// the program's text byte for byte, since `hook` strips it by its length.
const std::string stop_warning = "DAEMON_START_WARN: daemon stopped by operator — vyn node start to resume\n";

// One home directory per test, with its perches under `qavery`. The tests write state in this
// process through the store functions, run a child on the same home, and then read back what the
// child left.
class Hooks {
  public:
    // The stop has to be in place before the first child runs, or that child could start a daemon.
    // EXPECT is used because a fatal gtest assertion cannot be used in a constructor.
    Hooks() { EXPECT_TRUE(store::operator_stop_set_in(home_.home())); }

    fs::path root() const { return home_.home() / "qavery"; }
    // The result is dereferenced unchecked, so `id` must be one that `endpoint_dir_in` accepts.
    fs::path dir(const std::string& id) const { return *store::endpoint_dir_in(root(), id); }
    // A perch whose owner is this live process, bound to `session`.
    fs::path perch(const std::string& id, const std::string& session, const std::string& state = "live_agent",
                   const std::string& started = "2026-01-01T00:00:00Z") {
        // Calling this again with the same id rewrites the record in the same directory. `started`
        // is passed on as text, and the tests use both an ISO time and decimal Unix seconds.
        auto at = dir(id);
        fs::create_directories(at);
        auto record = store::info_json_new(id, started, static_cast<std::uint32_t>(::getpid()), session, state);
        // The session-end verb acts on this status: the soft-end test gets a different result once
        // it is set to "offline", although the owner process is the same.
        record.status = "online";
        EXPECT_TRUE(store::info_write_locked(at, record));
        return at;
    }
    // `args` is taken by value, so putting "api" in front changes only this copy. The verb and its
    // options follow in the order given, which lets a caller place `--manifest` ahead of the verb.
    Run hook(std::vector<std::string> args, const std::string* input = nullptr) {
        args.insert(args.begin(), "api");
        auto run = test::run_vyn_input(args, input);
        // A missing warning is recorded as a failure but does not stop the test. The prefix is
        // therefore tested again before it is cut, and an unexpected stderr stays whole for the
        // caller's own comparison.
        EXPECT_TRUE(run.err.starts_with(stop_warning)) << run.err;
        if (run.err.starts_with(stop_warning)) run.err.erase(0, stop_warning.size());
        return run;
    }
    const fs::path& home() const { return home_.home(); }
    fs::path file(const std::string& name) const { return home_.file(name); }

  private:
    test::BinaryHome home_;
};

// A missing file and an empty one both give 0, because `file_size` reports an error as the largest
// value and that is mapped to 0 here. A test that must tell the two apart has to check existence
// as well.
std::uintmax_t size_of(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Follows one chain of sessions on engine-room, s1 -> s2 -> s2 -> s3, and then a single step on
// a1. Each step relies on the state the step before it left, so the calls cannot be reordered.
TEST(HookVerbs, ABoundaryCarriesOnlyTheEngineRoomsEmpowermentAndARepeatChangesNothing) {
    Hooks h;
    const auto room = h.perch("engine-room", "s1");
    h.perch("a1", "s7");
    // s1 holds two subnets, so the carry has a list to join ("lab,ops"). s7 holds one, so the a1
    // step at the end has something it could wrongly move.
    ASSERT_TRUE(policy::empower::empower_seat("s1", "lab"));
    ASSERT_TRUE(policy::empower::empower_seat("s1", "ops"));
    ASSERT_TRUE(policy::empower::empower_seat("s7", "lab"));

    // `--session-id` names the session the perch is bound to now, and `--to-session-id` the one it
    // moves to.
    auto first = h.hook({"boundary", "compact", "engine-room", "--to-session-id", "s2", "--session-id", "s1"});
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.err, "EMPOWER_CARRIED:engine-room s1 -> s2 (lab,ops)\nBOUNDARY:compact:engine-room -> s2\n");
    // The carry is a move, not a copy: s2 ends with both subnets and s1 with none.
    EXPECT_EQ(policy::empower::empowerments_load("s2").subnets, (std::vector<std::string>{"lab", "ops"}));
    EXPECT_TRUE(policy::empower::empowerments_load("s1").subnets.empty());
    auto record = store::info_read(room);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->session_id, "s2");
    EXPECT_EQ(record->status, std::optional<std::string>("online"));
    EXPECT_TRUE(fs::exists(room / "ready"));
    // The marker holds the session that was left, not the one that was entered.
    EXPECT_EQ(read_file(room / ".boundary-echo"), "s1");
    // Existence is checked apart from the size, because `size_of` would also give 0 if the file
    // were missing.
    EXPECT_TRUE(fs::exists(room / ".echo-edge"));
    EXPECT_EQ(size_of(room / ".echo-edge"), 0u);
    auto log = store::sessions_log_read(room);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.back().session_id, "s2");
    EXPECT_EQ(log.back().trigger, store::SessionTrigger::Compact);
    const auto log_size = size_of(room / "sessions.log");
    const auto io_size = size_of(room / "io-events.log");
    // Without this, the later comparison of sizes could pass with no io-events log at all, as 0 ==
    // 0.
    EXPECT_GT(io_size, 0u);

    // The same boundary again: its line, and nothing else grows or moves.
    auto again = h.hook({"boundary", "compact", "engine-room", "--to-session-id", "s2", "--session-id", "s2"});
    // By now the perch is bound to s2, so this call gives s2 both as its own session and as the
    // target. Source and target are the same, so no EMPOWER_CARRIED line is expected.
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.err, "BOUNDARY:compact:engine-room -> s2\n");
    EXPECT_EQ(size_of(room / "sessions.log"), log_size);
    EXPECT_EQ(size_of(room / "io-events.log"), io_size);

    // A later boundary keeps the first echo marker; clear is written as clear.
    auto later = h.hook({"boundary", "clear", "engine-room", "--to-session-id", "s3", "--session-id", "s2"});
    EXPECT_EQ(later.err, "EMPOWER_CARRIED:engine-room s2 -> s3 (lab,ops)\nBOUNDARY:clear:engine-room -> s3\n");
    // The session left this time was s2, yet the file still reads s1: an existing marker is not
    // overwritten.
    EXPECT_EQ(read_file(room / ".boundary-echo"), "s1");
    EXPECT_EQ(store::sessions_log_read(room).back().trigger, store::SessionTrigger::Clear);

    // Any other perch: its session's empowerment stays where it is, and no EMPOWER_ line.
    auto other = h.hook({"boundary", "clear", "a1", "--to-session-id", "s8", "--session-id", "s7"});
    EXPECT_EQ(other.err, "BOUNDARY:clear:a1 -> s8\n");
    EXPECT_EQ(policy::empower::empowerments_load("s7").subnets, (std::vector<std::string>{"lab"}));
}

// Both refusals are made against the same a1 perch, and its files are checked once after the two
// calls, so a change made by either would show.
TEST(HookVerbs, BoundaryRefusalsChangeNothing) {
    Hooks h;
    const auto a1 = h.perch("a1", "s1");
    const auto psyche = h.perch("b1-psyche", "p1", "psyche");
    // The custody session s9 differs from the p1 in the psyche's own record. The refusal below can
    // therefore only come from the custody file, not from a match on `info.json`.
    ASSERT_TRUE(store::psyche_custody_write(psyche, "s9"));
    // The raw bytes are kept rather than a parsed record, so even a rewrite with a different
    // layout would be noticed.
    const auto before = read_file(a1 / "info.json");

    auto empty = h.hook({"boundary", "clear", "a1", "--to-session-id", "", "--session-id", "s1"});
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(empty.err, "USAGE: boundary requires a non-empty --to-session-id\n");
    auto squat = h.hook({"boundary", "clear", "a1", "--to-session-id", "s9", "--session-id", "s1"});
    EXPECT_EQ(squat.exit_code, 1);
    EXPECT_EQ(squat.err,
              "PSYCHE_CUSTODY_SQUAT:a1 boundary rotate refused — --to-session-id is psyche b1-psyche's own "
              "custody sid\n");
    EXPECT_EQ(read_file(a1 / "info.json"), before);
    EXPECT_FALSE(fs::exists(a1 / "ready"));
    EXPECT_FALSE(fs::exists(a1 / "sessions.log"));

    // A perch with no session before: no echo markers.
    h.perch("a2", "");
    auto fresh = h.hook({"boundary", "clear", "a2", "--to-session-id", "s5", "--token",
                         std::string(32, 'a')});
    // The perch has no session to match, so the call presents a token instead. With no token
    // stored on the perch it is refused. After `write_api_token` stores the same value, the
    // identical call goes through.
    EXPECT_EQ(fresh.exit_code, 1) << "a perch without a token refuses the token";
    ASSERT_TRUE(store::write_api_token(h.dir("a2"), std::string(32, 'a')));
    fresh = h.hook({"boundary", "clear", "a2", "--to-session-id", "s5", "--token", std::string(32, 'a')});
    EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
    // A boundary normally records the session it left. Here that session was the empty string, so
    // neither marker is written.
    EXPECT_FALSE(fs::exists(h.dir("a2") / ".boundary-echo"));
    EXPECT_FALSE(fs::exists(h.dir("a2") / ".echo-edge"));
}

// The cases share one perch and run in table order, so the expected content of `history.log` in
// the second and third builds on what the first wrote.
TEST(HookVerbs, HistoryAndDigestLinesFromStandardInput) {
    Hooks h;
    const auto a1 = h.perch("a1", "s1");
    struct Case {
        std::string verb, input;
        int code;
        std::string err, file, content;
    };
    // This is 30 bytes long, so the accepted digest case reports 31: the record plus its line
    // break.
    const std::string agent = R"({"role":"agent","text":"done"})";
    // history-log trims only the end: "  x\n\n" is kept as "  x" plus one line break, 4 bytes.
    // digest-entry drops white space on both sides. Input that is blank after trimming is refused
    // as EMPTY_RECORD before any JSON check, and a refusal leaves the log as it was.
    const Case cases[] = {
        {"history-log", "  x\n\n", 0, "HISTORY_LOGGED:a1:4\n", "history.log", "  x\n"},
        {"history-log", "abc\n\n  ", 0, "HISTORY_LOGGED:a1:4\n", "history.log", "  x\nabc\n"},
        {"history-log", " \n\t\n", 1, "EMPTY_RECORD: history-log read nothing on stdin\n", "history.log",
         "  x\nabc\n"},
        {"digest-entry", " \n", 1, "EMPTY_RECORD: digest-entry read nothing on stdin\n", "digest.log", ""},
        {"digest-entry", R"({"role":"user","text":"hi"})", 1,
         "BAD_DIGEST_RECORD:a1: not a valid digest-record (need a JSON object with role ∈ {input, agent, tool})\n",
         "digest.log", ""},
        {"digest-entry", "not json", 1,
         "BAD_DIGEST_RECORD:a1: not a valid digest-record (need a JSON object with role ∈ {input, agent, tool})\n",
         "digest.log", ""},
        {"digest-entry", "  \t" + agent + " \n\n", 0, "DIGEST_ENTRY_LOGGED:a1:" + std::to_string(agent.size() + 1) + "\n",
         "digest.log", agent + "\n"},
    };
    for (const auto& c : cases) {
        auto run = h.hook({c.verb, "a1", "--session-id", "s1"}, &c.input);
        EXPECT_EQ(run.exit_code, c.code) << c.verb << " " << c.input;
        EXPECT_EQ(run.err, c.err) << c.verb << " " << c.input;
        EXPECT_EQ(run.out, "");
        // An empty `content` also means that the file must not exist, so a refused digest entry
        // may not even create `digest.log`.
        EXPECT_EQ(fs::exists(a1 / c.file), !c.content.empty()) << c.verb << " " << c.input;
        EXPECT_EQ(read_file(a1 / c.file), c.content) << c.verb << " " << c.input;
    }
}

// The same call is made three times: on an online endpoint with a registry row, on an offline one
// with that row, and with no row left.
TEST(HookVerbs, ASoftEndKeepsTheRowOfALiveEndpointOnly) {
    Hooks h;
    const auto a1 = h.perch("a1", "s1");
    // Created by hand, so that its absence after the call shows that the verb removed it.
    std::ofstream(a1 / "ready").close();
    const auto self = static_cast<std::uint32_t>(::getpid());
    ASSERT_TRUE(store::registry_insert("a1", "127.0.0.1:1", self, h.root()));

    auto live = h.hook({"session-end", "a1", "--session-id", "s1"});
    EXPECT_EQ(live.exit_code, 0);
    EXPECT_EQ(live.err, "SESSION_END:a1 (soft; spool + history preserved)\n");
    EXPECT_FALSE(fs::exists(a1 / "ready"));
    EXPECT_EQ(store::registry_pid_of("a1", h.root()), self);

    // Only the status changes; the recorded owner is still this running process. The row is
    // dropped because of the status, not because the pid is dead.
    ASSERT_TRUE(store::info_set_status(a1, "offline"));
    auto dead = h.hook({"session-end", "a1", "--session-id", "s1"});
    EXPECT_EQ(dead.exit_code, 0);
    EXPECT_EQ(store::registry_pid_of("a1", h.root()), std::nullopt);
    // Even when the registry row goes, a soft end leaves the perch and its record in place.
    EXPECT_TRUE(fs::exists(a1 / "info.json"));

    // No row at all: the same line.
    EXPECT_EQ(h.hook({"session-end", "a1", "--session-id", "s1"}).err,
              "SESSION_END:a1 (soft; spool + history preserved)\n");
}

// Two erase calls on the same parent: the first is blocked by a young worker, and the second
// succeeds once that worker counts as stale.
TEST(HookVerbs, AnEraseSparesLiveChildrenReapsStaleOnesAndNeverFollowsALink) {
    Hooks h;
    const auto a1 = h.perch("a1", "s1");
    std::ofstream(a1 / "ready").close();
    const auto now = store::now_unix_secs();
    // Started 3600 seconds ago, given as decimal Unix seconds so that the age is relative to the
    // time of the run.
    const auto young = h.perch("a1-w1", "s1", "worker", std::to_string(now - 3600));
    std::ofstream(young / "ready").close();

    auto guarded = h.hook({"session-end", "a1", "--erase", "--session-id", "s1"});
    EXPECT_EQ(guarded.exit_code, 1);
    EXPECT_EQ(guarded.err, "CASCADE_GUARD:a1 hosts 1 live child perch(es) — soft-cleaned, not erased:\n  " +
                               young.string() + "\n");
    // A blocked erase still does the soft part: a1 loses its `ready` file, while both records
    // stay.
    EXPECT_TRUE(fs::exists(young / "info.json"));
    EXPECT_TRUE(fs::exists(a1 / "info.json"));
    EXPECT_FALSE(fs::exists(a1 / "ready"));

    // The same worker started two days ago is reaped first; then the erase goes through.
    auto record = *store::info_read(young);
    // 2 * 86400 is 172800 seconds ago. The pid and the online status are unchanged, so age alone
    // turns the worker from live to stale; the limit lies somewhere between 3600 and 172800
    // seconds.
    record.started = std::to_string(now - 2 * 86400);
    ASSERT_TRUE(store::info_write_locked(young, record));
    const auto outside = h.file("outside");
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "kept";
    // The erase has to remove this link itself. Following it while deleting recursively would take
    // `keep.txt` with it.
    fs::create_directory_symlink(outside, a1 / "link");
    ASSERT_TRUE(store::registry_insert("a1", "127.0.0.1:1", static_cast<std::uint32_t>(::getpid()), h.root()));

    auto erased = h.hook({"session-end", "a1", "--erase", "--session-id", "s1"});
    EXPECT_EQ(erased.exit_code, 0) << erased.err;
    EXPECT_EQ(erased.err, "SESSION_END:a1 (erased)\n");
    // `symlink_status` looks at the path itself without following it, so a dangling link left in
    // place of the perch would also fail here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(a1)));
    EXPECT_EQ(read_file(outside / "keep.txt"), "kept");
    // The row named a live pid, and an erase removes it all the same, unlike the soft end of an
    // online endpoint.
    EXPECT_EQ(store::registry_pid_of("a1", h.root()), std::nullopt);
}

TEST(HookVerbs, EndpointInfoByIdAndItsRefusals) {
    Hooks h;
    const auto a1 = h.perch("a1", "s1");
    auto record = *store::info_read(a1);
    // Upper case here and lower case in the registry file below, so the label is found only if the
    // lookup ignores case. The report prints the key as the record has it.
    record.driven_by = "ABCDEF";
    record.adapter = "fakeh";
    ASSERT_TRUE(store::info_write_locked(a1, record));
    fs::create_directories(h.home() / "identity" / "registry");
    std::ofstream(h.home() / "identity" / "registry" / "lab.json")
        << R"({"by_id": {}, "node_labels": {"abcdef": {"label": "laptop", "epoch": 1}}})";
    // The children inherit this variable, and it supplies the label of `local_node`.
    ScopedEnv name("COMPUTERNAME", "box");

    ASSERT_FALSE(fs::exists(h.home() / "identity" / "node.key"));
    auto info = h.hook({"endpoint-info", "a1"});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_EQ(info.err, "");
    ASSERT_TRUE(fs::exists(h.home() / "identity" / "node.key")) << "the first report makes the node key";
    // The key is generated during the run, so it is read out of the answer. The search text is 8
    // characters long, and its first match is in `local_node`, which is printed before
    // `attached_node`. The full comparison below then fixes the key's length at 64.
    const auto key = info.out.substr(info.out.find("\"key\": \"") + 8, 64);
    EXPECT_EQ(info.out, "{\n  \"id\": \"a1\",\n  \"endpoint_type\": \"live_agent\",\n  \"adapter\": \"fakeh\",\n"
                        "  \"local_node\": {\n    \"label\": \"box\",\n    \"key\": \"" +
                            key +
                            "\"\n  },\n  \"attached_node\": {\n    \"label\": \"laptop\",\n    \"key\": \"ABCDEF\"\n"
                            "  },\n  \"controlled\": false,\n  \"project\": null,\n  \"cwd\": null,\n"
                            "  \"subnets\": [],\n  \"activity\": \"busy\"\n}\n");

    {
        // A machine label that is not UTF-8 cannot be reported as JSON.
        ScopedEnv odd("COMPUTERNAME", "bo\xffx");
        // The byte 0xFF cannot occur in UTF-8, so encoding fails. Stdout must stay empty, so a
        // reader never gets half a JSON object.
        auto bad = h.hook({"endpoint-info", "a1"});
        EXPECT_EQ(bad.exit_code, 1);
        EXPECT_EQ(bad.out, "");
        EXPECT_THAT(bad.err, ::testing::StartsWith("ENDPOINT_INFO_ENCODE_FAIL:a1: "));
        EXPECT_THAT(bad.err, ::testing::HasSubstr("UTF-8"));
    }

    auto ghost = h.hook({"endpoint-info", "ghost"});
    EXPECT_EQ(ghost.exit_code, 1);
    EXPECT_EQ(ghost.err, "NO_ENDPOINT:ghost has no perch\n");
    // Nothing names this session, and no record's owner is an ancestor of the call.
    record.pid = store::PidValue::number(999999999);
    // The record named this test process until now, and that is the parent of every child, so a
    // call without an id could have resolved to a1.
    ASSERT_TRUE(store::info_write_locked(a1, record));
    ScopedEnv session("QAV_SESSION_ID", "nobody");
    auto self = h.hook({"endpoint-info"});
    EXPECT_EQ(self.exit_code, 1);
    EXPECT_EQ(self.out, "");
    EXPECT_EQ(self.err, "NO_SELF: no <id> given and this session resolves no local perch\n");
}

TEST(HookVerbs, CapabilityAndAPsycheDownloadWithNothingToGive) {
    Hooks h;
    h.perch("a1", "s1");
    const auto m = h.file("m.toml");
    std::ofstream(m) << "[adapter]\nname = \"fakeh\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.1.0\"\n"
                        "hostable_types = [\"LiveAgent\", \"Worker\"]\n";
    auto none = h.hook({"capability"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.err, "NO_MANIFEST: capability needs --manifest\n");
    // The types come out one per line, in the manifest's order and spelling.
    auto types = h.hook({"--manifest", m.string(), "capability"});
    EXPECT_EQ(types.exit_code, 0);
    EXPECT_EQ(types.out, "LiveAgent\nWorker\n");

    auto download = h.hook({"psyche-download", "a1", "--session-id", "s1"});
    // Having no context is a normal outcome: exit code 0, nothing on stdout, and the notice on
    // stderr.
    EXPECT_EQ(download.exit_code, 0);
    EXPECT_EQ(download.out, "");
    EXPECT_EQ(download.err, "NO-CONTEXT:a1\n");

    // With durable context in the store the agent gets it, and the download
    // leaves a row in its context history.
    const auto live = h.home() / "tracked/agents/a1/live-context.md";
    fs::create_directories(live.parent_path());
    // The text ends with two line breaks, but the output has a single one before the closing tag,
    // so trailing white space is trimmed. The leading marker line is passed through as it is.
    std::ofstream(live) << "<!-- vyn:source=llm vyn:routed_at_ms=1 -->\nwhere I was\n\n";
    download = h.hook({"psyche-download", "a1", "--session-id", "s1"});
    EXPECT_EQ(download.exit_code, 0);
    EXPECT_EQ(download.out, "<live-context>\n<!-- vyn:source=llm vyn:routed_at_ms=1 -->\nwhere I was\n</live-context>\n");
    EXPECT_EQ(download.err, "");
    EXPECT_NE(read_file(h.dir("a1") / "digest.log").find("downloaded Psyche context"), std::string::npos);
}

}  // namespace vyn::cli::api::hook_verbs_e2e_test
