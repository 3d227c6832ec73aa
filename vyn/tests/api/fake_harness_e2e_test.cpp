// A fake harness: this test process plays the harness and runs `vyn api`
// hooks as its children, on a perch written as a bind leaves one: the proof
// flags, the dead-owner rescue, and the dispatcher's refusals before any verb.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/store/apitoken/api_token.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/operator_stop.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::api::fake_harness_test {

namespace fs = std::filesystem;
using test::Run;
using test_support::ScopedEnv;

constexpr const char* perch_token = "0123456789abcdef0123456789abcdef";
const std::string stop_warning = "DAEMON_START_WARN: daemon stopped by operator — vyn node start to resume\n";

// A pid no process holds any more.
std::uint32_t reaped_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::uint32_t>(child);
}

class FakeHarness {
  public:
    FakeHarness() {
        // No daemon in these runs: the operator stop makes every call say so once and go on.
        EXPECT_TRUE(store::operator_stop_set_in(home_.home()));
    }

    // A perch as `bind` writes one: its session, its owner (dead by default) and its token.
    fs::path perch(const std::string& id, const std::string& session,
                   std::optional<std::uint32_t> owner = {}) {
        auto dir = *store::endpoint_dir_in(home_.home() / "qavery", id);
        fs::create_directories(dir);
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
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Runs one hook; the daemon warning every call prints is taken off the front.
    Run hook(std::vector<std::string> args, const std::string* input = nullptr) {
        args.insert(args.begin(), "api");
        auto run = test::run_vyn_input(args, input);
        EXPECT_EQ(run.err.substr(0, stop_warning.size()), stop_warning) << run.err;
        if (run.err.starts_with(stop_warning)) run.err.erase(0, stop_warning.size());
        return run;
    }
    const fs::path& home() const { return home_.home(); }

  private:
    test::BinaryHome home_;
};

std::string not_built(const std::string& verb) {
    return "NOT_BUILT: `vyn api " + verb + "` is not part of this build yet; nothing was done\n";
}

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
        EXPECT_EQ(run.exit_code, c.err == "PRESENCE:a1\n" ? 0 : 1) << c.what;
        EXPECT_EQ(run.err, c.err) << c.what;
    }
    EXPECT_EQ(harness.session_of("a1"), "s1");
}

TEST(FakeHarness, ANewSessionTakesOverADeadOwnersPerchUnlessANestedEndpointHoldsIt) {
    FakeHarness harness;
    harness.perch("a1", "s1");
    harness.perch("b1", "s7");
    harness.perch("b1-w1", "s3");
    ScopedEnv session("QAV_SESSION_ID", nullptr);

    auto held = harness.hook({"echo-gate", "set", "a1", "--session-id", "s3"});
    EXPECT_EQ(held.exit_code, 1);
    EXPECT_EQ(held.err, "AUTH_REFUSED:a1 (need --token or matching --session-id)\n");
    EXPECT_EQ(harness.session_of("a1"), "s1");

    auto record = store::info_read(*store::endpoint_dir_in(harness.home() / "qavery", "a1"));
    ASSERT_TRUE(record);
    const auto pid = *record->pid.as_number();
    auto taken = harness.hook({"echo-gate", "set", "a1", "--session-id", "s2"});
    EXPECT_EQ(taken.err, "SESSION_REPIN:a1: dead owner (pid " + std::to_string(pid) +
                             ") — re-pinned session s1 -> s2 (dead-owner rescue)\nECHO_GATE_SET:a1\n");
    EXPECT_EQ(harness.session_of("a1"), "s2");
}

TEST(FakeHarness, DispatcherRefusalsComeBeforeAnyVerb) {
    FakeHarness harness;
    harness.perch("a1", "s1");
    const auto bad = harness.write("bad.toml", "[adapter\nname = ");
    const auto good =
        harness.write("good.toml",
                      "[adapter]\nname = \"fakeh\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.1.0\"\n"
                      "hostable_types = [\"LiveAgent\"]\n");
    const auto payload = harness.write("payload.txt", "done\n");

    auto invalid = harness.hook({"--manifest", bad.string(), "capability"});
    EXPECT_EQ(invalid.exit_code, 1);
    EXPECT_TRUE(invalid.err.starts_with("MANIFEST_INVALID:")) << invalid.err;
    EXPECT_EQ(std::count(invalid.err.begin(), invalid.err.end(), '\n'), 1) << invalid.err;

    auto missing = harness.hook({"--manifest", harness.home().string() + "/none.toml", "capability"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(missing.err.starts_with("MANIFEST_READ:")) << missing.err;

    auto mismatch = harness.hook({"--adapter", "other:p", "--manifest", good.string(), "capability"});
    EXPECT_EQ(mismatch.err, "ADAPTER_MISMATCH: --adapter other:p but manifest declares fakeh\n");

    auto matched = harness.hook({"--adapter", "fakeh", "--manifest", good.string(), "capability"});
    EXPECT_EQ(matched.err, not_built("capability"));

    // The --mid check runs before the proof, even for an id with no perch.
    auto mid = harness.hook({"state", "foo", "ghost", "--mid"});
    EXPECT_EQ(mid.exit_code, 1);
    EXPECT_EQ(mid.err,
              "STATE_MID_NO_PAYLOAD: --mid marks a payload as a mid-turn span; pass --payload-stdin or "
              "--payload-file\n");
    auto idle_mid = harness.hook({"state", "idle", "ghost", "--mid", "--payload-file", payload.string()});
    EXPECT_TRUE(idle_mid.err.starts_with("STATE_MID_ON_IDLE:")) << idle_mid.err;
    auto unreadable =
        harness.hook({"state", "busy", "a1", "--payload-file", "no/such/file", "--session-id", "s1"});
    EXPECT_TRUE(unreadable.err.starts_with("STATE_PAYLOAD_UNREADABLE:no/such/file: ")) << unreadable.err;

    // A path-like id never reaches a path: nothing appears beside the endpoint root.
    fs::create_directories(harness.home() / "x");
    for (const auto& id : {"../x", "..", "a1/../../x"}) {
        auto escaped = harness.hook({"state", "idle", id, "--session-id", "s"});
        EXPECT_EQ(escaped.exit_code, 1) << id;
        EXPECT_TRUE(escaped.err.starts_with(std::string("INVALID_ID:") + id + ": ")) << escaped.err;
        EXPECT_EQ(std::count(escaped.err.begin(), escaped.err.end(), '\n'), 1) << escaped.err;
    }
    EXPECT_TRUE(fs::is_empty(harness.home() / "x"));
    auto info = harness.hook({"endpoint-info", "../x"});
    EXPECT_TRUE(info.err.starts_with("INVALID_ID:../x: ")) << info.err;
}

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
    auto second = harness.hook({"presence", "a2", "--session-id", "s2"});
    EXPECT_EQ(second.exit_code, 0);
    const std::string text = test_support::read_file(harness.home() / "presence.json");
    EXPECT_TRUE(text.starts_with("{\"last_active_endpoint\":\"a2\",\"ts\":\"")) << text;
    EXPECT_TRUE(text.ends_with("\"}")) << text;
    fs::remove(harness.home() / "presence.json");
    fs::create_directories(harness.home() / "presence.json");
    auto failed = harness.hook({"presence", "a2", "--session-id", "s2"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_TRUE(failed.err.starts_with("PRESENCE_FAIL:a2: ")) << failed.err;

    auto record = *store::info_read(a1);
    struct Case {
        std::optional<std::string> driver;
        std::string out;
    };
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
    auto stranger = harness.hook({"io-events", "a1", "--session-id", "s9"});
    EXPECT_EQ(stranger.exit_code, 1) << "the proof comes first";
    auto seeded = harness.hook({"io-events", "a1", "--session-id", "s1", "--json"});
    EXPECT_EQ(seeded.exit_code, 0);
    EXPECT_EQ(seeded.out, "{\n  \"cursor\": 0,\n  \"seeded\": true,\n  \"more\": false,\n  \"events\": []\n}\n");
    EXPECT_EQ(test_support::read_file(harness.home() / "sessions" / "s1" / "io-events" / "a1.cursor"), "0");
}

TEST(FakeHarness, AParseErrorExitsTwoWithoutTheWarmUp) {
    FakeHarness harness;
    auto run = test::run_vyn({"api", "seed", "--session-id", "s"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err.find("DAEMON_START_WARN"), std::string::npos);
}

}  // namespace vyn::cli::api::fake_harness_test
