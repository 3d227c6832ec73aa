// The merges behind the apply feeds, fed the bytes and records a stream
// would bring.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../registryhost/registry_host_fixture.hpp"
#include "vyn/brain/dispatch/apply_feeds.hpp"
#include "vyn/net/notif/notif_record.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/seal/seal_store.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::brain::dispatch {
namespace {

namespace fx = registryhost::fixture;
namespace rp = net::replicate;

// One label update for the same node as a feed line. Callers pass a different epoch each time, so
// every line is a distinct update.
std::string label_line(std::uint64_t epoch) {
    return net::wire::ndjson_encode_line(
        rp::RegistryFeedRecord{rp::NodeLabelUpdate{"lab", fx::kPeer, "pc", epoch}});
}

TEST(RegistryFeedApply, HandsOverFullBatchesAsTheyFillAndTheRestAtTheEnd) {
    std::vector<std::size_t> calls;
    RegistryFeedApply feed(
        fx::kPeer,
        [&](const rp::FeedBatch& batch) {
            EXPECT_EQ(batch.peer, fx::kPeer);
            // Records the size of each hand-over, so both the split and its order can be checked.
            calls.push_back(batch.size());
            // The host applies fewer than it was given: the note counts what it applied.
            return registryhost::AdvertResult{batch.size() - 1, {}};
        },
        [](std::string_view) { return true; }, {}, {});
    // 10,000 lines fill two batches of 4096, 8192 in all, and leave 1808 that do not fill a third.
    for (std::uint64_t i = 0; i < 10'000; ++i) feed.deliver(label_line(i + 1));
    // Nothing else hands over the unfilled rest; without this call the last 1808 would not reach
    // the host.
    feed.end();
    EXPECT_EQ(calls, (std::vector<std::size_t>{4096, 4096, 1808}));
    // Three batches, each applied one short: 4095 + 4095 + 1807 = 9997.
    EXPECT_EQ(feed.applied(), 10'000u - 3u);
}

TEST(RegistryFeedApply, ShiftsAWokenEndpointOnceAndOnlyWithItsRecordHere) {
    // What the host reports as woken, per batch. ann and bob come twice to show that a second
    // waking does not shift ann again and that bob is still passed over.
    std::vector<std::vector<std::string>> woke{{"ann", "bob", "cat"}, {"ann", "bob"}};
    std::size_t batch = 0;
    std::vector<std::string> shifted;
    std::vector<std::string> said;
    // The final argument, 1, makes each record a batch of its own, so two lines call the host
    // twice. woke.at would throw on a third call, so end must not hand over an empty batch.
    RegistryFeedApply feed(
        fx::kPeer, [&](const rp::FeedBatch& b) { return registryhost::AdvertResult{b.size(), woke.at(batch++)}; },
        [](std::string_view endpoint) { return endpoint != "bob"; },
        [&](std::string_view endpoint) -> std::expected<void, std::string> {
            // Noted before the failure is returned, so cat counts as tried.
            shifted.emplace_back(endpoint);
            if (endpoint == "cat") return std::unexpected(std::string("locked"));
            return {};
        },
        [&](std::string_view line) { said.emplace_back(line); }, 1);
    feed.deliver(label_line(1));
    feed.deliver(label_line(2));
    feed.end();
    EXPECT_EQ(batch, 2u);
    EXPECT_EQ(shifted, (std::vector<std::string>{"ann", "cat"}));
    // Only a shift that failed is reported. bob, who has no record here, is passed over without a
    // line.
    EXPECT_EQ(said, std::vector<std::string>{"REST_SHIFT_FAIL:cat:locked"});
}

TEST(RegistryFeedApply, EndpointRecordNeedsAValidIdAndItsInfoFile) {
    fx::HostHome h;
    // Only ann gets an endpoint on this home, so bob stands for a plain id without an info file.
    h.endpoint("ann");
    EXPECT_TRUE(endpoint_has_record(h.endpoint_root(), "ann"));
    EXPECT_FALSE(endpoint_has_record(h.endpoint_root(), "bob"));
    EXPECT_FALSE(endpoint_has_record(h.endpoint_root(), "../ann"));
}

TEST(RegistryFeed, AppliesAPeersAdvertisementThroughTheHost) {
    fx::HostHome h;
    h.subnets({"lab"});
    h.roster({{fx::kPeer, "lab"}});
    auto host = h.open();
    // Read after the roster is written, so the context already knows the peer as a member of lab.
    const auto context = registryhost::registry_trust_context(h.home);
    RegistryFeedApply feed(
        fx::kPeer,
        [&](const rp::FeedBatch& b) {
            // The sender given to the host is the batch's peer, the one the feed was built with,
            // and the row below belongs to that same node.
            return registryhost::registry_apply_advert(*host, b.peer, b.labels, b.instances, context);
        },
        [](std::string_view) { return false; }, {}, {});
    feed.deliver(net::wire::ndjson_encode_line(rp::RegistryFeedRecord{
        rp::RegistryUpdate{"lab", "bob", fx::row_of(fx::kPeer, net::registry::Status::Active, 3)}}));
    // An unreadable line is passed over: it neither counts as applied nor costs the row before it.
    feed.deliver("not a record\n");
    feed.end();
    EXPECT_EQ(feed.applied(), 1u);
    // Read back from the file and not from the open host, so it shows that the row was written.
    const auto on_disk = h.registry_on_disk("lab");
    auto bob = on_disk.by_id.find("bob");
    ASSERT_NE(bob, on_disk.by_id.end());
    ASSERT_EQ(bob->second.size(), 1u);
    EXPECT_EQ(bob->second[0].node, fx::kPeer);
}

// A member that joined through another member moments ago sends its rows
// before this node's roster names it: they are applied once the roster does,
// and not at all for a sender the roster never comes to name.
TEST(RegistryFeed, RowsOfASenderTheRosterNamesMomentsLaterAreAppliedThen) {
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "named moments later" : "never named");
        fx::HostHome h;
        h.subnets({"lab"});
        // An empty roster: at this point the sender is unknown in both rounds.
        h.roster({});
        auto host = h.open();
        const rp::FeedBatch batch{
            fx::kPeer, {}, {rp::RegistryUpdate{"lab", "bob", fx::row_of(fx::kPeer, net::registry::Status::Active, 3)}}};
        // A single attempt without waiting shows the starting point: the row is turned away as
        // coming from a non-member.
        const auto first = registryhost::registry_apply_advert(*host, batch.peer, batch.labels, batch.instances,
                                                               registryhost::registry_trust_context(h.home));
        EXPECT_EQ(first.not_member, 1u);
        std::thread roster;
        if (named)
            roster = std::thread([&] {
                // Long enough for registry_apply_once_member to start and find the sender missing,
                // so the row can go in only through a later look at the roster.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                h.roster({{fx::kPeer, "lab"}});
            });
        const auto start = std::chrono::steady_clock::now();
        // Gets the home and not a ready trust context, so it can read the roster again while it
        // waits.
        registry_apply_once_member(*host, h.home, {batch});
        const auto took = std::chrono::steady_clock::now() - start;
        // In the unnamed round no thread was started, hence the check. In the other the join must
        // come before h goes out of scope, as the thread uses it by reference.
        if (roster.joinable()) roster.join();
        // Nothing admitted, nothing is written.
        const bool held =
            std::filesystem::exists(h.registry_dir() / "lab.json") && h.registry_on_disk("lab").by_id.contains("bob");
        // The file's existence is tested first because in the unnamed round lab.json need not
        // exist.
        EXPECT_EQ(held, named);
        if (named) {
            // Finishing below the limit shows that the wait ends when the roster names the sender,
            // not when the time runs out.
            EXPECT_LT(took, proto::limits::advert_member_wait);
        }
    }
}

TEST(NotifFeedApply, ARowWhoseRoutingFailsIsStillStoredAndCounted) {
    vyn::testing::ScratchDir dir;
    auto db = store::notifs_open(dir.path() / "notifs.db");
    ASSERT_TRUE(db);
    pumpsteps::MembershipView view{{"lab"}, {}};
    // Makes the peer a member of lab, so its rows are admitted and the test reaches storing and
    // routing.
    store::roster_upsert(view.roster, "lab", fx::kPeer, "p", "m", std::nullopt, "0", 1);
    store::NotifRow row;
    row.notif_id = fx::kPeer + ":1";
    row.subnet = "lab";
    row.kind = "note";
    row.from_id = "ann";
    row.body = "hi";
    store::NotifRow gone = row;
    gone.notif_id = fx::kPeer + ":2";
    // Already dismissed: it is stored and counted like the other row but has nothing to surface.
    gone.dismissed = true;
    const std::vector<net::notif::NotifRecord> records{net::notif::Row{row}, net::notif::Row{gone}};
    std::vector<std::string> routed;
    std::vector<std::string> said;
    auto count = notif_feed_apply(
        *db, fx::kSelf, fx::kPeer, records, view,
        [&](const store::NotifRow& r) -> std::expected<void, std::string> {
            routed.push_back(r.notif_id);
            // Routing fails for each row it is given. The row is still stored, the feed goes on,
            // and the failure only becomes a line.
            return std::unexpected(std::string("no spool"));
        },
        [&](std::string_view line) { said.emplace_back(line); });
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2u);
    EXPECT_EQ(routed, std::vector<std::string>{row.notif_id});  // the dismissed one is not routed
    EXPECT_EQ(said, std::vector<std::string>{"NOTIF_FEED_SURFACE_FAIL:" + row.notif_id + ": no spool"});
    auto stored = store::notif_get(*db, row.notif_id);
    ASSERT_TRUE(stored && stored->has_value());

    // The same rows again: nothing new, nothing routed.
    routed.clear();
    // The count is still 2, as it covers rows handled and not rows that are new. Routing follows
    // only a first arrival, so the row whose routing failed above is not tried again.
    auto again = notif_feed_apply(*db, fx::kSelf, fx::kPeer, records, view,
                                  [&](const store::NotifRow& r) -> std::expected<void, std::string> {
                                      routed.push_back(r.notif_id);
                                      return {};
                                  },
                                  {});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 2u);
    EXPECT_TRUE(routed.empty());
}

TEST(NotifFeedApply, AFailedJoinFailsTheFeedOnceTheRowsBeforeItAreSurfaced) {
    vyn::testing::ScratchDir dir;
    auto db = store::notifs_open(dir.path() / "notifs.db");
    ASSERT_TRUE(db);
    pumpsteps::MembershipView view{{"lab"}, {}};
    store::roster_upsert(view.roster, "lab", fx::kPeer, "p", "m", std::nullopt, "0", 1);
    store::NotifRow row;
    row.notif_id = fx::kPeer + ":1";
    row.subnet = "lab";
    row.kind = "note";
    row.from_id = "ann";
    row.body = "hi";
    store::NotifRow node_only = row;
    node_only.notif_id = fx::kPeer + ":2";
    // The scope is the only difference that matters between this row and its neighbours, and it
    // makes the join fail.
    node_only.scope = store::NotifScope::Node;
    store::NotifRow later = row;
    later.notif_id = fx::kPeer + ":3";
    // The order is the point: a good row, the failing one, and a good one after it.
    const std::vector<net::notif::NotifRecord> records{net::notif::Row{row}, net::notif::Row{node_only},
                                                       net::notif::Row{later}};
    std::vector<std::string> routed;
    auto applied = notif_feed_apply(
        *db, fx::kSelf, fx::kPeer, records, view,
        [&](const store::NotifRow& r) -> std::expected<void, std::string> {
            routed.push_back(r.notif_id);
            return {};
        },
        {});
    // The feed as a whole fails, with an error naming the row, although the first row has gone
    // through.
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().starts_with("notif join " + node_only.notif_id + ": ")) << applied.error();
    // Rows joined before the failure are still routed; otherwise they would be stored but never
    // surfaced, since a repeat of the feed does not route them again.
    EXPECT_EQ(routed, std::vector<std::string>{row.notif_id});
    auto stored = store::notif_get(*db, later.notif_id);
    ASSERT_TRUE(stored);
    // The lookup works and finds nothing: the feed stopped at the failing row and did not reach
    // this one.
    EXPECT_FALSE(stored->has_value());
}

TEST(SealFeedApply, DroppedRecordsSaveNothing) {
    vyn::testing::ScratchDir dir;
    store::SealRecord seal;
    seal.token = "aaaaaaaaaa";
    seal.content_hash = std::string(64, '0');
    // Names the sending peer as minter, but the member context below has an empty roster, so that
    // peer is no member of lab.
    seal.minter = "lab:ann@" + fx::kPeer;
    seal.ceremony_kind = "totp";
    const std::vector<net::sealmsg::SealWireRecord> records{
        net::sealmsg::Seal{seal},
        net::sealmsg::SealEnrollment{store::EnrollmentRecord{"ab", "12345678", "lab", 1, "totp"}}};
    auto count = seal_feed_apply(dir.path(), records, fx::kPeer, net::xnode::SubnetMemberContext{{"lab"}, {}});
    // Dropping is not an error: the call succeeds and reports both records in the dropped count.
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(count->applied, 0u);
    EXPECT_EQ(count->dropped, 2u);
    // With nothing applied, the store is not even created, so a feed of dropped records leaves no
    // trace on disk.
    EXPECT_FALSE(std::filesystem::exists(store::seals_path_in(dir.path())));
}

}  // namespace
}  // namespace vyn::brain::dispatch
