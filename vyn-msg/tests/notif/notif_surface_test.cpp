/*
 * Checks how waiting notifications are offered to an endpoint later on, and the notices posted
 * about updates. The surfacing tests put rows straight into the store, run notif_surface_pending
 * for one endpoint at a chosen time, and compare the outcome for each row with what the row and
 * the spool then hold. Outcomes depend on earlier calls, because the seen list and last surfaced
 * time are kept on the row. The update tests check that a newer notice replaces an older one, and
 * the wording of the texts.
 */
#include <gtest/gtest.h>

#include "notif_fixture.hpp"
#include "vyn/msg/notif/notif_surface.hpp"
#include "vyn/msg/notif/update_notices.hpp"

namespace vyn::msg {
namespace {

using msg_test::notif_origin;
using msg_test::NotifHome;
using SKind = SurfaceOutcome::Kind;

// Times are in milliseconds, so the start time used below, 10 * 60 * minute, is ten hours or
// 36,000,000.
constexpr std::uint64_t minute = 60'000;

class NotifSurface : public ::testing::Test, public NotifHome {
  protected:
    // Inserting without routing leaves the row unseen with no surfacing time, so the first
    // surface() call is the first to act on it.
    store::NotifRow insert(std::string_view subnet, std::optional<std::string> to_id = std::nullopt,
                           std::optional<std::uint64_t> expires = std::nullopt) {
        auto row = to_id ? store::notif_insert_to(db, notif_origin, epoch, subnet, "agent", "x", *to_id, "hi",
                                                  store::NotifScope::Subnet, std::nullopt, expires)
                         : store::notif_insert(db, notif_origin, epoch, subnet, "agent", "x", "hi",
                                               store::NotifScope::Subnet, std::nullopt, expires);
        EXPECT_TRUE(row);
        return *row;
    }
    // Keeps one kind per examined row, in the order the rows were visited. Rows swept for expiry
    // do not appear.
    std::vector<SKind> surface(const std::string& id, std::uint64_t now) {
        auto out = notif_surface_pending(db, id, notif_audience_load(), root, now, notif_resurface_interval_ms, hooks);
        EXPECT_TRUE(out) << out.error();
        std::vector<SKind> kinds;
        for (const auto& o : *out) kinds.push_back(o.kind);
        return kinds;
    }
};

// The throttle belongs to the row, not to the endpoint: showing it to "a" at t0 holds it back from
// "b" at 59 minutes, and at exactly 60 it is allowed. "a" gets AlreadySeen one millisecond after
// t0, when the throttle would also apply, so the seen list is consulted first.
TEST_F(NotifSurface, ThrottleIsPerRowAcrossEndpoints) {
    subnets({{"lab", false}});
    endpoint("a", 1);
    endpoint("b", 1);
    const auto row = insert("lab");
    const std::uint64_t t0 = 10 * 60 * minute;
    EXPECT_EQ(surface("a", t0), std::vector<SKind>{SKind::Surfaced});
    EXPECT_EQ(surface("a", t0 + 1), std::vector<SKind>{SKind::AlreadySeen});
    EXPECT_EQ(surface("b", t0 + 59 * minute), std::vector<SKind>{SKind::Throttled});
    EXPECT_EQ(surface("b", t0 + 60 * minute), std::vector<SKind>{SKind::Surfaced});
    const auto stored_row = stored(row.notif_id);
    EXPECT_EQ(stored_row.seen, (std::vector<std::string>{"a", "b"}));
    // Each surfacing moves this time forward, so a third endpoint would wait an hour from here and
    // not from t0.
    EXPECT_EQ(stored_row.last_surfaced_ms, t0 + 60 * minute);
    EXPECT_EQ(spooled("b").size(), 1u);
}

TEST_F(NotifSurface, AudienceAddressingExpiryAndOrder) {
    subnets({{"lab", false}, {"quiet", false}, {"empty", false}});
    endpoint("a", 1);
    hide("a", "quiet");
    const std::uint64_t now = 10 * 60 * minute;  // an hour past any unsurfaced row
    // The expiry equals the time of the pass, which already counts as expired: the row is
    // dismissed and yields no outcome at all.
    const auto expired = insert("lab", std::nullopt, now);
    const auto other = insert("lab", std::string("b"));
    const auto mine = insert("lab", std::string("a"));
    insert("quiet", std::string("a"));
    auto out = notif_surface_pending(db, "a", notif_audience_load(), root, now, notif_resurface_interval_ms, hooks);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 3u);  // the expired row is swept, the empty subnet adds nothing
    // Outcomes follow the subnet order and, within "lab", the order of insertion. A row for
    // someone else is reported with an empty delivery, since nothing was attempted.
    EXPECT_EQ((*out)[0], (SurfaceOutcome{SKind::AddressedElsewhere, other.notif_id, {}}));
    EXPECT_EQ((*out)[1].kind, SKind::Surfaced);
    EXPECT_EQ((*out)[1].notif_id, mine.notif_id);
    EXPECT_EQ((*out)[1].delivery.kind, NotifDelivery::Kind::Spooled);
    // This row is addressed to "a", but "a" is hidden in "quiet", and being outside the audience
    // outweighs the address.
    EXPECT_EQ((*out)[2].kind, SKind::NotInAudience);
    EXPECT_TRUE(stored(expired.notif_id).dismissed);
}

TEST_F(NotifSurface, FailedSpoolWriteIsNotCountedAsSeen) {
    subnets({{"lab", false}});
    endpoint("a", 1);
    std::filesystem::create_directories(dir("a") / "spool.db");
    const auto row = insert("lab");
    const std::uint64_t now = 10 * 60 * minute;
    auto out = notif_surface_pending(db, "a", notif_audience_load(), root, now, notif_resurface_interval_ms, hooks);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].delivery.kind, NotifDelivery::Kind::SpoolFailed);
    EXPECT_TRUE(stored(row.notif_id).seen.empty());
    // With the blocking directory gone the spool can be created. The retry comes only one
    // millisecond later, so it succeeds only because the failed attempt did not start the
    // throttle.
    std::filesystem::remove(dir("a") / "spool.db");
    EXPECT_EQ(surface("a", now + 1), std::vector<SKind>{SKind::Surfaced});
}

class UpdateNotice : public ::testing::Test, public NotifHome {};

TEST_F(UpdateNotice, StagingTwiceKeepsTheNewerNoticeOnly) {
    subnets({{"lab", false}});
    // There is no local endpoint, so this remote member would be the natural target for a
    // subnet-wide row. The notice has node scope and must stay pending instead.
    registries["lab"]["r"] = {{std::string(64, 'b'), false, 99}};  // a live member elsewhere
    const auto audience = notif_audience_load();
    for (const char* version : {"v1.2", "v1.3"}) {
        auto posted = update_staged_notice(UpdateNoticeGate::Post, version, std::nullopt, db, notif_origin, epoch,
                                           "lab", audience, root, 100, hooks);
        ASSERT_TRUE(posted) << posted.error();
        ASSERT_TRUE(posted->has_value());
        EXPECT_EQ((*posted)->routing.kind, NotifRouting::Kind::Pending);  // never routed to another node
    }
    // A skipped notice is a success that holds no value, so the result and its content are checked
    // separately. Nothing is stored, and v1.3 remains the one active row.
    auto skipped = update_staged_notice(UpdateNoticeGate::Skip, "v9", std::nullopt, db, notif_origin, epoch, "lab",
                                        audience, root, 100, hooks);
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(skipped->has_value());
    const auto rows = active("lab");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].body.starts_with("An vyn-core update v1.3 is available.\n")) << rows[0].body;
    EXPECT_EQ(rows[0].kind, "consent");
    EXPECT_EQ(rows[0].from_id, "vyn-update");
    EXPECT_EQ(rows[0].scope, store::NotifScope::Node);
    EXPECT_EQ(rows[0].coalesce_key, std::optional<std::string>("vyn-core:update-staged"));
}

TEST(UpdateNoticeBody, Texts) {
    EXPECT_EQ(update_staged_body("v2.0", std::string("http://127.0.0.1:5474/docs")),
              "An vyn-core update v2.0 is available.\nThe changelog can be viewed at: "
              "http://127.0.0.1:5474/docschangelog.html\nRun vyn update apply to install.");
    // Without a documentation address the text has to mention the release notes page instead.
    EXPECT_NE(update_staged_body("(release r7)", std::nullopt).find(update_release_notes_page), std::string::npos);
    // The failed version comes first and the restored one second. This text adds the "v" itself,
    // while the staged notice prints its version as given.
    EXPECT_EQ(rollback_body("1.3", "1.2"),
              "update v1.3 failed to come up \u2014 rolled back to v1.2, quarantined\n"
              "the daemon is healthy on the previous version (auto-rollback)");
}

}  // namespace
}  // namespace vyn::msg
