// The consent question: its two-line text, the grant line it suggests, and
// its post as a "consent" notification from the asking agent.
#include <gtest/gtest.h>

#include "notif_fixture.hpp"
#include "vyn/msg/notif/consent_notice.hpp"

namespace vyn::msg {
namespace {

using msg_test::notif_origin;
using msg_test::NotifHome;

TEST(ConsentText, NamesTheRequestAndTheGrantLine) {
    struct Case {
        EscalationAsk ask;
        std::string text;
    };
    const std::vector<Case> cases{
        {{"spawn-shell", "ep1", "n1", std::nullopt},
         "consent-needed cap=spawn-shell agent=ep1 node=n1\nallow always: `vyn grant add spawn-shell ep1` "
         "\u2014 or "
         "answer once / dismiss to deny"},
        {{"spawn-shell", "ep1", "n1", "sh"},
         "consent-needed cap=spawn-shell agent=ep1 node=n1 qual=sh\nallow always: `vyn grant add spawn-shell "
         "ep1 "
         "--qualifier sh` \u2014 or answer once / dismiss to deny"},
        // A qualifier from elsewhere keeps the question to two lines and the suggested command to one
        // argument.
        {{"spawn-shell", "ep1", "n1", "a b\n'; rm"},
         "consent-needed cap=spawn-shell agent=ep1 node=n1 qual=a b\\n'; rm\nallow always: `vyn grant add "
         "spawn-shell "
         "ep1 --qualifier 'a b\\n'\\''; rm'` \u2014 or answer once / dismiss to deny"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(consent_text(c.ask), c.text);
}

class ConsentNotice : public ::testing::Test, public NotifHome {};

TEST_F(ConsentNotice, PostsAConsentRowFromTheAgent) {
    subnets({{"lab", false}});
    endpoint("owner", 5);
    ConsentNoticeContext ctx;
    ctx.db = &db;
    ctx.epoch = &epoch;
    ctx.origin = notif_origin;
    ctx.subnet = "lab";
    ctx.audience = notif_audience_load();
    ctx.endpoint_root = root;
    ctx.now_ms = 100;
    ctx.hooks = hooks;
    const EscalationAsk ask{"owner-shutdown", "ep1", "n1", std::nullopt};
    auto posted = consent_notice_post(ctx, ask);
    ASSERT_TRUE(posted) << posted.error();
    const auto row = stored(posted->row.notif_id);
    EXPECT_EQ(row.kind, "consent");
    EXPECT_EQ(row.from_id, "ep1");
    EXPECT_EQ(row.subnet, "lab");
    EXPECT_EQ(row.body, consent_text(ask));
    EXPECT_EQ(posted->routing.endpoint_id, "owner");
}

}  // namespace
}  // namespace vyn::msg
