// The endpoint bring-up over a home of its own, with the daemon, broker,
// harness host and rc client stood in for: which session it asks for, what it
// prints, what it leaves in info.json when a spawn fails, and the small
// choices it is made of.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "vyn/cli/handlers/endpoint/bring_up.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

store::SessionEntry logged(const std::string& session_id) {
    store::SessionEntry entry;
    entry.ts = "t";
    entry.session_id = session_id;
    return entry;
}

TEST(ChooseAdapter, FlagThenRecordThenTheOnlyCandidate) {
    const std::vector<std::string> one{"a"}, two{"a", "b"}, none{};
    struct Case {
        std::optional<std::string> given, recorded;
        const std::vector<std::string>& candidates;
        std::expected<std::string, std::vector<std::string>> want;
    };
    const Case cases[] = {
        {"x", "y", two, "x"},
        {std::nullopt, "y", two, "y"},
        {std::nullopt, std::nullopt, one, "a"},
        {std::nullopt, std::nullopt, two, std::unexpected(two)},
        {std::nullopt, std::nullopt, none, std::unexpected(none)},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_adapter(c.given, c.recorded, c.candidates), c.want);
}

TEST(ResumeSessionPick, OnlyHarnessReportedIdsAreResumed) {
    const std::vector<std::string> newest_first{"0123456789abcdef", "harness-2", "harness-1"};
    // A reported id is used as asked, without looking at the log.
    EXPECT_EQ(resume_session_pick("harness-9", newest_first), "harness-9");
    // Upper-case hex is not a provisional id.
    EXPECT_EQ(resume_session_pick("0123456789ABCDEF", {}), "0123456789ABCDEF");
    EXPECT_EQ(resume_session_pick("fedcba9876543210", newest_first), "harness-2");
    const std::vector<std::string> provisional{"0123456789abcdef", "00000000ffffffff"};
    EXPECT_EQ(resume_session_pick("fedcba9876543210", provisional), std::nullopt);
}

TEST(RunSessionMode, LiveSessionsAreNeverDuplicated) {
    // live, no-attach, fresh
    EXPECT_EQ(run_session_mode(false, true, true), RunSessionMode::Spawn);
    EXPECT_EQ(run_session_mode(false, false, false), RunSessionMode::Spawn);
    EXPECT_EQ(run_session_mode(true, true, true), RunSessionMode::Conflict);
    EXPECT_EQ(run_session_mode(true, false, true), RunSessionMode::Conflict);
    EXPECT_EQ(run_session_mode(true, true, false), RunSessionMode::ReportLive);
    EXPECT_EQ(run_session_mode(true, false, false), RunSessionMode::Attach);
}

TEST(WaitAttachable, ChecksEveryIntervalAndNeverSleepsAfterTheLast) {
    EXPECT_EQ(attach_wait_checks, 166);
    int probes = 0;
    std::chrono::milliseconds slept{0};
    auto sleep = [&](std::chrono::milliseconds d) { slept += d; };
    EXPECT_TRUE(wait_attachable_with(attach_wait_checks, attach_wait_interval, [&] { return ++probes == 166; }, sleep));
    EXPECT_EQ(probes, 166);
    EXPECT_EQ(slept, std::chrono::milliseconds(165 * 150));
    probes = 0;
    slept = {};
    EXPECT_FALSE(wait_attachable_with(attach_wait_checks, attach_wait_interval, [&] { return ++probes > 166; }, sleep));
    EXPECT_EQ(probes, 166);
    EXPECT_EQ(slept, std::chrono::milliseconds(24'750));
}

TEST(BringUpPidText, NoPidIsADash) {
    EXPECT_EQ(bring_up_pid_text(std::nullopt), "-");
    EXPECT_EQ(bring_up_pid_text(4242), "4242");
}

// A home with one registered harness adapter "testh" and the stand-ins of a
// bring-up that records what it was asked.
class BringUpHome : public ::testing::Test {
  protected:
    test_support::TempDir tmp;
    fs::path home = tmp.path / "home";
    ScopedEnv env_home{"VYN_HOME", home.c_str()};
    ScopedEnv env_run{"XDG_RUNTIME_DIR", (tmp.path / "run").c_str()};
    ScopedEnv env_color{"NO_COLOR", "1"};
    proto::StringSink err;
    std::vector<std::pair<std::string, bool>> spawned;  // session id, resuming
    std::optional<std::string> spawned_cwd;
    SpawnOutcome outcome = SpawnedSession{std::nullopt};
    bool live = false;
    BringUpHost host;

    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(tmp.path / "run");
        const fs::path source = tmp.path / "testh";
        fs::create_directories(source);
        std::ofstream(source / "manifest.toml")
            << "[adapter]\nname = \"testh\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n"
               "[session.self]\ncommand = \"session.sh {id}\"\n";
        auto added = runtime::registry::registry_add(store::adapters_dir_in(home), source, 1);
        ASSERT_TRUE(added) << added.error().text();
        host.ensure_daemon = [] { return std::expected<void, std::string>{}; };
        host.session_live = [this](std::string_view) { return live; };
        host.spawn = [this](const SpawnCall& call) {
            spawned.emplace_back(std::string(call.session_id), call.resuming);
            spawned_cwd = call.cwd;
            return outcome;
        };
        host.wait_listed = [](std::string_view) { return true; };
        host.mint_session_id = [] { return std::string("00112233445566aa"); };
        host.err = &err;
    }
    fs::path dir(const std::string& id) { return *store::endpoint_dir(id); }
    int run(BringUpRequest request) { return endpoint_run_session(request, host); }
};

TEST_F(BringUpHome, ADetachedStartMintsTheRecordAndReportsTheSpawn) {
    const int code = run({.adapter = "testh", .id = "ep1", .cwd = "/work/here"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(err.str(),
              "ENDPOINT_RUN:ep1 adapter=testh session=00112233445566aa pid=-\n"
              "ENDPOINT_RUN_STARTED:ep1 (attach with vyn rc ep1)\n");
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0], std::pair(std::string("00112233445566aa"), false));
    EXPECT_EQ(spawned_cwd, "/work/here");
    auto record = store::info_read(dir("ep1"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, "unbound");
    EXPECT_EQ(record->state, "live_agent");
    EXPECT_EQ(record->adapter, "testh");
    EXPECT_EQ(record->cwd, "/work/here");
    EXPECT_EQ(record->home_subnet, std::nullopt);
}

TEST_F(BringUpHome, RefusalsComeBeforeAnythingIsWritten) {
    struct Case {
        BringUpRequest request;
        int code;
        std::string prefix;
    };
    const Case cases[] = {
        {{.adapter = "testh", .id = "../x"}, 2, "INVALID_ID:../x: "},
        {{.adapter = "testh", .id = "engine-room"}, 2, "ENDPOINT_RUN_RESERVED_ID:engine-room: "},
        {{.adapter = "nope", .id = "ep1"},
         1,
         "ENDPOINT_RUN_ADAPTER_UNREGISTERED:nope: not an active registered harness adapter / valid profile on this "
         "node ("},
    };
    for (const auto& c : cases) {
        proto::StringSink sink;
        host.err = &sink;
        EXPECT_EQ(run(c.request), c.code) << sink.str();
        EXPECT_TRUE(sink.str().starts_with(c.prefix)) << sink.str();
    }
    EXPECT_TRUE(spawned.empty());
    EXPECT_FALSE(fs::exists(store::endpoint_root_dir_in(home) / "ep1"));
}

TEST_F(BringUpHome, ADaemonThatStaysDownEndsTheBringUp) {
    host.ensure_daemon = [] {
        return std::expected<void, std::string>(
            std::unexpected("daemon stopped by operator — vyn node start to resume"));
    };
    EXPECT_EQ(run({.adapter = "testh", .id = "ep1"}), 1);
    EXPECT_EQ(err.str(), "ENDPOINT_RUN_DAEMON_FAIL:ep1: daemon stopped by operator — vyn node start to resume\n");
    EXPECT_TRUE(spawned.empty());
}

TEST_F(BringUpHome, AFailedSpawnPutsAnOfflineRecordBackAndLeavesOthersAlone) {
    for (const std::string status : {"offline", "unbound"}) {
        const fs::path d = dir("ep1");
        fs::create_directories(d);
        auto record = store::info_json_new("ep1", "t", 1, "old-session", "live_agent");
        record.status = status;
        ASSERT_TRUE(store::info_write_locked(d, record));
        proto::StringSink sink;
        host.err = &sink;
        outcome = SpawnFailed{"broker spawn: refused"};
        EXPECT_EQ(run({.adapter = "testh", .id = "ep1"}), 1);
        EXPECT_EQ(sink.str(), "ENDPOINT_RUN_FAIL:ep1: broker spawn: refused\n");
        EXPECT_EQ(store::info_read(d)->status, status);
        outcome = SpawnConflicted{};
        EXPECT_EQ(run({.adapter = "testh", .id = "ep1"}), 1);
        EXPECT_EQ(store::info_read(d)->status, status);
    }
    host.err = &err;
    // While the spawn runs, an offline record is unbound.
    auto record = store::info_json_new("ep1", "t", 1, "old-session", "live_agent");
    record.status = "offline";
    ASSERT_TRUE(store::info_write_locked(dir("ep1"), record));
    host.spawn = [this](const SpawnCall&) -> SpawnOutcome {
        EXPECT_EQ(store::info_read(dir("ep1"))->status, "unbound");
        return SpawnedSession{7};
    };
    EXPECT_EQ(run({.adapter = "testh", .id = "ep1"}), 0);
    EXPECT_EQ(store::info_read(dir("ep1"))->status, "unbound");
}

TEST_F(BringUpHome, AResumeTakesTheNewestHarnessReportedSessionOfTheLog) {
    const fs::path d = dir("ep1");
    fs::create_directories(d);
    ASSERT_TRUE(store::info_write_locked(d, store::info_json_new("ep1", "t", 1, "", "live_agent")));
    for (const std::string id : {"harness-old", "harness-new", "0123456789abcdef"})
        ASSERT_TRUE(store::sessions_log_append(d, logged(id)));
    EXPECT_EQ(run({.adapter = "testh", .id = "ep1", .resume_session = "0123456789abcdef"}), 0);
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0], std::pair(std::string("harness-new"), true));
}

TEST_F(BringUpHome, AResumeWithOnlyProvisionalIdsStartsFreshAndMeetsTheLiveSession) {
    const fs::path d = dir("ep1");
    fs::create_directories(d);
    ASSERT_TRUE(store::sessions_log_append(d, logged("0123456789abcdef")));
    live = true;
    EXPECT_EQ(run({.adapter = "testh", .id = "ep1", .resume_session = "0123456789abcdef"}), 1);
    EXPECT_EQ(err.str(),
              "RESUME_NO_HARNESS_SESSION:ep1: no harness-reported session to resume (only a spawn provisional on "
              "record) — starting a FRESH session\n"
              "ENDPOINT_CREATE_CONFLICT:ep1: a live session already exists — no session was created (attach with vyn "
              "rc ep1, or open it with vyn go ep1)\n");
    EXPECT_TRUE(spawned.empty());
}

TEST_F(BringUpHome, ALiveResumedSessionIsReportedOrAttachedNeverSpawned) {
    live = true;
    EXPECT_EQ(run({.adapter = "testh", .id = "ep1", .resume_session = "harness-1"}), 0);
    EXPECT_EQ(err.str(), "ENDPOINT_ALREADY_LIVE:ep1 (a live session is already running; attach with vyn rc ep1 — not "
                         "spawning a duplicate)\n");
    proto::StringSink sink;
    host.err = &sink;
    // The real attach, with no daemon here: rc says so on standard output, which is no failure.
    EXPECT_EQ(run({.adapter = "testh", .id = "ep1", .resume_session = "harness-1", .detach = false}), 0);
    EXPECT_EQ(sink.str(),
              "ENDPOINT_ALREADY_LIVE:ep1: a live session is already running — attaching to it (not spawning a "
              "duplicate)\n");
    EXPECT_TRUE(spawned.empty());
}

TEST_F(BringUpHome, AnAttachingStartWaitsForTheSession) {
    host.wait_listed = [](std::string_view) { return false; };
    EXPECT_EQ(run({.adapter = "testh", .id = "ep1", .detach = false}), 1);
    EXPECT_EQ(err.str(),
              "ENDPOINT_RUN:ep1 adapter=testh session=00112233445566aa pid=-\n"
              "ENDPOINT_RUN_SESSION_TIMEOUT:ep1: no attachable broker session within 25s — not attaching (check "
              "`vyn endpoint list`; retry with `vyn rc ep1`)\n");
    proto::StringSink sink;
    host.err = &sink;
    host.wait_listed = [](std::string_view) { return true; };
    bool viewer = false;
    host.attach = [&](std::string_view, bool view) {
        viewer = view;
        return std::expected<void, std::string>{};
    };
    EXPECT_EQ(run({.adapter = "testh", .id = "ep2", .detach = false, .view = true}), 0);
    EXPECT_TRUE(viewer);
}

TEST_F(BringUpHome, CreationRefusesAnUnsettledHomeWithoutATerminal) {
    store::SubnetStore subnets;
    for (const std::string name : {"lab", "home"}) {
        store::SubnetRecord record;
        record.name = name;
        record.seed_hex = std::string(64, 'a');
        subnets.subnets.push_back(record);
    }
    ASSERT_TRUE(store::subnet_store_save(subnets));
    auto confirm = endpoint_create_confirm("ep1", "testh", std::nullopt, "/w", &err);
    EXPECT_TRUE(confirm.handled);
    EXPECT_EQ(confirm.exit_code, 1);
    EXPECT_EQ(err.str(), "MULTI_SUBNET_HOME:ep1: this node holds 2 subnets (lab, home) — pass --subnet <name> (the "
                         "anchor is assigned at creation, no guessing)\n");
    proto::StringSink sink;
    confirm = endpoint_create_confirm("ep1", "testh", "elsewhere", "/w", &sink);
    EXPECT_EQ(confirm.exit_code, 2);
    EXPECT_EQ(sink.str(), "ENDPOINT_RUN_NOT_MEMBER:ep1: not a member of subnet 'elsewhere' — cannot home an endpoint "
                          "there (vyn subnet list)\n");
    EXPECT_FALSE(fs::exists(dir("ep1")));
    // A named subnet of this node homes the endpoint.
    confirm = endpoint_create_confirm("ep1", "testh", "home", "/w", &err);
    EXPECT_FALSE(confirm.handled);
    EXPECT_EQ(store::info_read(dir("ep1"))->home_subnet, "home");
}

}  // namespace
}  // namespace vyn::cli
