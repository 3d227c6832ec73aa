// What `vyn go` decides from the facts about its target, whether a session runs
// when the broker's list could not be read, the session it resumes, and the
// remote-control mode of the rc flags.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vyn/cli/handlers/go/go.hpp"
#include "vyn/cli/rc/rc_entry.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::go_test {
namespace {

TEST(GoPlan, FirstMatchingRuleWins) {
    struct Case {
        GoFacts facts;
        GoPlan plan;
    };
    // remote, exists, live, controlled, suspended, has_previous_session
    const std::vector<Case> cases{
        {{true, true, true, true, true, true}, GoPlan::Remote},
        {{false, false, true, true, true, true}, GoPlan::Missing},
        {{false, true, true, true, false, false}, GoPlan::OfferTake},
        {{false, true, true, false, false, true}, GoPlan::Attach},
        // Liveness wins over a record that still says suspended.
        {{false, true, true, false, true, false}, GoPlan::Attach},
        {{false, true, true, true, true, false}, GoPlan::OfferTake},
        {{false, true, false, true, true, true}, GoPlan::Wake},
        {{false, true, false, true, false, true}, GoPlan::Resume},
        {{false, true, false, false, false, false}, GoPlan::Start},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(go_plan(cases[i].facts), cases[i].plan) << "case " << i;
    // The plan keeps its fixed numbering.
    EXPECT_EQ(static_cast<int>(GoPlan::Wake), 4);
    EXPECT_EQ(static_cast<int>(GoPlan::Start), 6);
}

// A broker that answered is believed; one that did not leaves the record to say
// whether a session runs, so a slow list never reads as "no session".
TEST(GoPlan, ABrokerThatDidNotAnswerLeavesTheRecordToSayWhetherASessionRuns) {
    auto record = [](std::string status, std::optional<bool> controllable) {
        auto r = store::info_json_new("ep", "1", 1, "s-ep", "agent");
        r.status = std::move(status);
        r.controllable = controllable;
        return std::optional<store::InfoJson>(std::move(r));
    };
    struct Case {
        std::optional<bool> listed;
        std::optional<store::InfoJson> record;
        bool live;
    };
    const std::vector<Case> cases{
        {true, record("offline", false), true},
        {false, record("online", true), false},
        {std::nullopt, record("online", true), true},
        {std::nullopt, record("online", false), false},
        {std::nullopt, record("online", std::nullopt), false},
        {std::nullopt, record("offline", true), false},
        {std::nullopt, std::nullopt, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(go_session_live_from(cases[i].listed, cases[i].record), cases[i].live) << "case " << i;
}

TEST(GoPlan, RcModeViewWinsOverTake) {
    EXPECT_EQ(rc_mode_from_flags(true, true), wire::AttachIntent::Viewer);
    EXPECT_EQ(rc_mode_from_flags(false, true), wire::AttachIntent::Take);
    EXPECT_EQ(rc_mode_from_flags(false, false), wire::AttachIntent::Control);
    EXPECT_EQ(static_cast<int>(wire::AttachIntent::Take), 2);
}

TEST(GoPlan, TheSessionResumedIsTheNewestOneTheHarnessReported) {
    test_support::TempDir dir;
    EXPECT_FALSE(last_session_entry(dir.path));
    auto add = [&](std::string id) {
        store::SessionEntry entry;
        entry.ts = "2026-01-01T00:00:00Z";
        entry.session_id = std::move(id);
        ASSERT_TRUE(store::sessions_log_append(dir.path, entry));
    };
    add("0123456789abcdef");
    EXPECT_FALSE(last_session_entry(dir.path)) << "a spawn's provisional id alone is nothing to resume";
    add("harness-session-1");
    add("harness-session-2");
    add("FEDCBA9876543210");
    add("0011223344556677");
    auto last = last_session_entry(dir.path);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->session_id, "harness-session-2");
    // Seventeen hex digits is no provisional id.
    add("0123456789abcdef0");
    EXPECT_EQ(last_session_entry(dir.path)->session_id, "0123456789abcdef0");
}

}  // namespace
}  // namespace vyn::cli::go_test
