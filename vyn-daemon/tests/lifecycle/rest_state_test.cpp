#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vyn/daemon/lifecycle/rest_state.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::daemon::lifecycle::rest_state_test {
namespace {

using K = RestEvent::Kind;

TEST(RestNextState, FollowsTheTableForEveryStateAndEvent) {
    struct Case {
        RestState from;
        RestEvent event;
        std::optional<RestState> to;
    };
    const std::vector<Case> cases = {
        {RestState::Active, RestEvent::detach(), RestState::Dormant},
        {RestState::Active, RestEvent::shift(), RestState::Dormant},
        {RestState::Active, RestEvent::suspend(), RestState::Suspended},
        {RestState::Active, RestEvent::tick(10'000'000), std::nullopt},
        {RestState::Active, RestEvent::wake(), std::nullopt},
        {RestState::Dormant, RestEvent::detach(), std::nullopt},
        {RestState::Dormant, RestEvent::shift(), std::nullopt},
        {RestState::Dormant, RestEvent::suspend(), RestState::Suspended},
        {RestState::Dormant, RestEvent::wake(), RestState::Active},
        {RestState::Suspended, RestEvent::detach(), std::nullopt},
        {RestState::Suspended, RestEvent::shift(), std::nullopt},
        {RestState::Suspended, RestEvent::suspend(), std::nullopt},
        {RestState::Suspended, RestEvent::tick(10'000'000), std::nullopt},
        {RestState::Suspended, RestEvent::wake(), RestState::Active},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rest_next_state(c.from, 1000, c.event, 600000), c.to)
            << rest_state_debug(c.from) << " event " << static_cast<int>(c.event.kind);
}

TEST(RestNextState, TickSuspendsOnlyOnceThePeriodHasPassed) {
    const std::uint64_t since = 5'000'000;
    EXPECT_EQ(rest_next_state(RestState::Dormant, since, RestEvent::tick(since + 600000), 600000),
              RestState::Suspended);
    EXPECT_EQ(rest_next_state(RestState::Dormant, since, RestEvent::tick(since + 599999), 600000),
              std::nullopt);
    // A stamp in the future counts as nothing elapsed, never as a wrapped huge age.
    EXPECT_EQ(rest_next_state(RestState::Dormant, since, RestEvent::tick(since - 1), 1), std::nullopt);
    EXPECT_EQ(rest_next_state(RestState::Dormant, std::nullopt, RestEvent::tick(since), 1), std::nullopt);
    EXPECT_EQ(rest_next_state(RestState::Dormant, since, RestEvent::tick(since * 9), std::nullopt),
              std::nullopt);
}

TEST(RestWords, ParseOnlyTheExactWords) {
    EXPECT_EQ(rest_state_from_word("dormant"), RestState::Dormant);
    for (auto bad : {"Dormant", "ACTIVE", "suspended ", ""})
        EXPECT_EQ(rest_state_from_word(bad), std::nullopt);
    EXPECT_TRUE(rest_event_from_edge_word("suspend").has_value());
    EXPECT_EQ(rest_event_from_edge_word("wake")->kind, K::Wake);
    EXPECT_FALSE(rest_event_from_edge_word("Suspend").has_value());
    EXPECT_EQ(rest_effective_state(true, true, std::nullopt), RestState::Active);
    EXPECT_EQ(rest_effective_state(false, true, RestState::Active), RestState::Dormant);
    EXPECT_EQ(rest_effective_state(false, false, RestState::Active), RestState::Suspended);
}

class RestTransition : public ::testing::Test {
  protected:
    testing::ScratchDir scratch;
    std::filesystem::path home = scratch.path() / "home";
    std::filesystem::path root = store::endpoint_root_dir_in(home);
    std::filesystem::path dir = root / "alice";
    std::vector<std::string> cascades;
    std::vector<std::string> warnings;
    RestHooks hooks;

    void SetUp() override {
        hooks.shell_cascade = [this](const std::filesystem::path&, std::string_view id, bool suspending,
                                     bool waking) {
            cascades.push_back(fmt_cascade(id, suspending, waking));
            return std::vector<std::string>{"sh1: close: gone"};
        };
        hooks.warn_line = [this](std::string_view line) { warnings.emplace_back(line); };
    }
    static std::string fmt_cascade(std::string_view id, bool s, bool w) {
        return std::string(id) + (s ? " suspend" : "") + (w ? " wake" : "");
    }
    void write_record(std::optional<std::string> rest, std::optional<std::uint64_t> since,
                      std::optional<std::uint64_t> period, std::string status = "online") {
        auto rec = store::info_json_new("alice", "t", 1, "s", "idle");
        rec.status = status;
        rec.rest_state = std::move(rest);
        rec.dormant_since_ms = since;
        rec.auto_suspend_after_ms = period;
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(store::info_write_locked(dir, rec).has_value());
    }
    auto run(RestEvent event, std::uint64_t now, std::optional<std::uint64_t> def = std::nullopt) {
        return endpoint_rest_transition_in(home, "alice", event, def, std::nullopt, hooks, now);
    }
};

TEST_F(RestTransition, MissingRecordSaysWhereToLook) {
    auto r = run(RestEvent::wake(), 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "this endpoint is not hosted on this node — `vyn endpoint list` shows where it lives");
}

TEST_F(RestTransition, ActiveToSuspendedEchoesPersistsCascadesAndAdvertises) {
    write_record("active", 77, std::nullopt);
    auto r = run(RestEvent::suspend(), 1000);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, (RestShift{RestState::Active, RestState::Suspended, true}));
    EXPECT_TRUE(std::filesystem::exists(dir / ".echo-edge"));
    auto rec = store::info_read(dir);
    EXPECT_EQ(rec->rest_state, "suspended");
    EXPECT_EQ(rec->dormant_since_ms, std::nullopt);
    EXPECT_EQ(cascades, std::vector<std::string>{"alice suspend"});
    EXPECT_EQ(warnings, std::vector<std::string>{"SHELL_CASCADE_WARN:alice: sh1: close: gone"});
    EXPECT_TRUE(std::filesystem::exists(store::advertise_now_path_in(home)));
    EXPECT_FALSE(std::filesystem::exists(store::identity_dir_in(home) / "sync-pull-now"));
}

TEST_F(RestTransition, DetachKeepsShellsAndStampsDormancy) {
    write_record(std::nullopt, std::nullopt, std::nullopt);
    auto r = run(RestEvent::detach(), 4242);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(store::info_read(dir)->dormant_since_ms, 4242u);
    EXPECT_TRUE(cascades.empty());
}

TEST_F(RestTransition, TickUsesTheEndpointPeriodBeforeTheDefault) {
    write_record("dormant", 1000, 0);
    auto none = run(RestEvent::tick(10'000'000), 10'000'000, 600000);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());  // the endpoint's 0 switches suspension off
    EXPECT_FALSE(std::filesystem::exists(store::advertise_now_path_in(home)));

    write_record("dormant", 1000, std::nullopt);
    EXPECT_FALSE(run(RestEvent::tick(600999), 600999, 600000)->has_value());
    auto r = run(RestEvent::tick(601000), 601000, 600000);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->to, RestState::Suspended);
    EXPECT_FALSE((*r)->left_active);
    EXPECT_FALSE(std::filesystem::exists(dir / ".echo-edge"));
}

TEST_F(RestTransition, WakeFromSuspendedRelaunchesAndPullsAtOnce) {
    write_record("suspended", std::nullopt, std::nullopt);
    std::vector<std::string> surfaced;
    hooks.surface_notifications = [&](std::string_view id, std::uint64_t every) {
        surfaced.push_back(std::string(id) + "/" + std::to_string(every));
    };
    auto r = run(RestEvent::wake(), 5);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(store::info_read(dir)->rest_state, "active");
    EXPECT_EQ(cascades, std::vector<std::string>{"alice wake"});
    EXPECT_EQ(surfaced, std::vector<std::string>{"alice/3600000"});
    EXPECT_TRUE(std::filesystem::exists(store::identity_dir_in(home) / "sync-pull-now"));
    // A second wake finds it active: nothing applies and nothing runs again.
    cascades.clear();
    EXPECT_FALSE(run(RestEvent::wake(), 6)->has_value());
    EXPECT_TRUE(cascades.empty());
}

TEST_F(RestTransition, RecordedCapitalisedStateIsNoStateAndLivenessDecides) {
    write_record("Dormant", 1, std::nullopt);
    EXPECT_FALSE(endpoint_rest_state_read(dir).has_value());
    EXPECT_FALSE(endpoint_is_resting(dir));
    auto r = run(RestEvent::detach(), 9);  // live with no state: active, so detach applies
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->from, RestState::Active);
    ASSERT_TRUE(endpoint_rest_state_read(dir).has_value());
    EXPECT_EQ(endpoint_rest_state_read(dir)->state, RestState::Dormant);
}

TEST_F(RestTransition, OfflineNotUnboundIsSuspendedWhateverTheRecordSays) {
    write_record("active", std::nullopt, std::nullopt, "offline");
    EXPECT_FALSE(run(RestEvent::suspend(), 1)->has_value());
    write_record("active", std::nullopt, std::nullopt, "unbound");
    auto r = run(RestEvent::suspend(), 1);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->from, RestState::Dormant);
}

TEST_F(RestTransition, EchoErrorFailsAfterPersistingAndWaking) {
    write_record("active", std::nullopt, std::nullopt);
    bool woke = false;
    auto r = rest_transition_with_echo(
        dir, RestEvent::suspend(), std::nullopt, 1, "alice",
        [](std::string_view) -> std::optional<std::string> { return "role timed out"; },
        [&](std::string_view) { woke = true; }, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "transition echo failed (state persisted): role timed out");
    EXPECT_EQ(store::info_read(dir)->rest_state, "suspended");
    EXPECT_FALSE(woke);
}

TEST(TriggerFile, TakeAnswersWhetherItWasThere) {
    testing::ScratchDir scratch;
    const auto path = scratch.path() / "a" / "b" / "sync-pull-now";
    EXPECT_FALSE(trigger_file_take(path));
    ASSERT_TRUE(trigger_file_touch(path));
    EXPECT_TRUE(trigger_file_take(path));
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace vyn::daemon::lifecycle::rest_state_test
