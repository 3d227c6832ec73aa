// The digest hub over a real local socket: snapshots and their versions,
// reprojection without a reply, skipped kinds, deltas to followers (first
// delta, changed tails, from_version), what closes a connection, and the
// bounds on followers and their queues; the records' JSON forms.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "vyn/hubs/digesthub/digest_hub.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/frame.hpp"

namespace vyn::hubs::digesthub {
namespace {

using namespace std::chrono_literals;
using term::Turn;

Turn turn(std::string input) {
    return Turn{std::move(input), {}, std::nullopt, false};
}
term::Digest digest_of(std::vector<std::string> inputs) {
    term::Digest d;
    for (auto& i : inputs) d.turns.push_back(turn(std::move(i)));
    return d;
}

class DigestHubSocket : public ::testing::Test {
  protected:
    DigestHubSocket() {
        hub = digest_hub_new([this](std::string_view id, const live::digest::DigestOverride& over) {
            std::lock_guard held(lock);
            last_over = over;
            auto it = digests.find(std::string(id));
            return it == digests.end() ? term::Digest{} : it->second;
        });
        socket = (dir.path / "digest.sock").string();
        auto made = wire::transport_listen(socket);
        EXPECT_TRUE(made);
        listener.emplace(std::move(*made));
        server = std::thread([this] { (void)digest_hub_serve_on(*listener, hub); });
    }
    ~DigestHubSocket() override {
        listener->shutdown();
        server.join();
    }
    void set(const std::string& id, term::Digest d) {
        std::lock_guard held(lock);
        digests[id] = std::move(d);
    }
    wire::Stream raw() {
        auto conn = digest_connect(socket);
        EXPECT_TRUE(conn);
        return std::move(*conn);
    }
    static void send(const wire::Stream& conn, std::string kind, const std::string& payload) {
        ASSERT_TRUE(wire::write_frame(conn, wire::envelope_new(std::move(kind), proto::Json::parse(payload))));
    }
    static DigestUpdate delta(const wire::Stream& conn) {
        auto frame = wire::read_frame(conn, std::chrono::steady_clock::now() + 10s);
        EXPECT_TRUE(frame) << (frame ? "" : frame.error().text());
        if (!frame) return {};
        EXPECT_EQ(frame->kind, "digest_delta");
        return digest_update_parse(frame->payload.dump()).value();
    }
    std::size_t followers(const std::string& id) {
        std::lock_guard held(hub->lock);
        auto it = hub->entries.find(id);
        return it == hub->entries.end() ? 0 : it->second.subscribers.size();
    }
    static bool closed(const wire::Stream& conn) {
        auto frame = wire::read_frame(conn, std::chrono::steady_clock::now() + 10s);
        return !frame && frame.error().kind != wire::IoError::Kind::TimedOut;
    }

    test_support::TempDir dir;
    std::string socket;
    std::mutex lock;
    std::map<std::string, term::Digest> digests;
    live::digest::DigestOverride last_over;
    std::shared_ptr<DigestHub> hub;
    std::optional<wire::Listener> listener;
    std::thread server;
};

TEST_F(DigestHubSocket, SnapshotsCarryTheVersionOfTheLastChange) {
    auto none = digest_snapshot(socket, "ep1", {});
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(*none);

    set("ep1", digest_of({"a", "b"}));
    live::digest::DigestOverride over;
    over.window_turns = 2;
    auto first = digest_snapshot(socket, "ep1", over);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->version, 1u);
    EXPECT_EQ((*first)->digest, digest_of({"a", "b"}));
    EXPECT_EQ(last_over, over);
    auto again = digest_snapshot(socket, "ep1", {});
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->version, 1u);
    // Back to nothing is a change too: version 2, and the digest is still sent.
    set("ep1", {});
    auto emptied = digest_snapshot(socket, "ep1", {});
    ASSERT_TRUE(emptied && *emptied);
    EXPECT_EQ((*emptied)->version, 2u);
    EXPECT_TRUE((*emptied)->digest.turns.empty());
}

TEST_F(DigestHubSocket, ReprojectAndUnknownKindsGetNoReplyAndTheConnectionGoesOn) {
    set("ep1", digest_of({"a"}));
    auto conn = raw();
    send(conn, "digest_reproject", R"({"id":"ep1"})");
    send(conn, "digest_nonsense", R"({"id":"ep1"})");
    send(conn, "digest_snapshot", R"(["ep1"])");
    auto frame = wire::read_frame(conn, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, "digest_result");
    // The reprojection published version 1 already.
    EXPECT_EQ(digest_result_parse(frame->payload.dump())->version, 1u);
}

TEST_F(DigestHubSocket, ABadRequestOrAWrongHelloClosesTheConnection) {
    auto no_id = raw();
    send(no_id, "digest_snapshot", R"({"from_version":0})");
    EXPECT_TRUE(closed(no_id));

    auto broker = wire::transport_connect(socket);
    ASSERT_TRUE(broker);
    ASSERT_TRUE(wire::send_hello(*broker, wire::Role::Broker));
    // The hub may hang up on the hello before the request is written: a
    // refused write is the same closed connection.
    (void)wire::write_frame(*broker, wire::envelope_new("digest_snapshot", proto::Json::parse(R"({"id":"ep1"})")));
    EXPECT_TRUE(closed(*broker));

    // Without a hub the client fails when it connects.
    EXPECT_FALSE(digest_snapshot((dir.path / "nobody.sock").string(), "ep1", {}));
}

TEST_F(DigestHubSocket, FollowersGetTheWholeDigestFirstThenChangedTails) {
    auto one = raw();
    send(one, "digest_subscribe", R"({"id":"ep1","from_version":0})");
    // Version 0 and no turns still make a first delta for from_version 0.
    EXPECT_EQ(delta(one), (DigestUpdate{0, 0, {}}));
    auto two = raw();
    send(two, "digest_subscribe", R"({"id":"ep1"})");
    EXPECT_EQ(delta(two), (DigestUpdate{0, 0, {}}));

    set("ep1", digest_of({"a", "b", "c"}));
    ASSERT_TRUE(digest_reproject(socket, "ep1"));
    const DigestUpdate full{1, 0, digest_of({"a", "b", "c"}).turns};
    EXPECT_EQ(delta(one), full);
    EXPECT_EQ(delta(two), full);

    // Only the last turn changed: the delta starts there.
    set("ep1", digest_of({"a", "b", "c2"}));
    ASSERT_TRUE(digest_snapshot(socket, "ep1", {}));
    EXPECT_EQ(delta(one), (DigestUpdate{2, 2, {turn("c2")}}));
    EXPECT_EQ(delta(two), (DigestUpdate{2, 2, {turn("c2")}}));

    // One follower hangs up; the other keeps hearing, and a shrink is a delta
    // with no turns.
    one.shutdown();
    set("ep1", digest_of({"a"}));
    ASSERT_TRUE(digest_snapshot(socket, "ep1", {}));
    EXPECT_EQ(delta(two), (DigestUpdate{3, 1, {}}));
    set("ep1", digest_of({"x"}));
    ASSERT_TRUE(digest_snapshot(socket, "ep1", {}));
    EXPECT_EQ(delta(two), (DigestUpdate{4, 0, {turn("x")}}));
}

TEST_F(DigestHubSocket, AFollowerAheadOfTheHubHearsOnlyLaterVersions) {
    set("ep1", digest_of({"a"}));
    auto conn = raw();
    send(conn, "digest_subscribe", R"({"id":"ep1","from_version":2})");
    ASSERT_TRUE(test_support::eventually([&] { return followers("ep1") == 1; }, 10s));
    set("ep1", digest_of({"b"}));
    ASSERT_TRUE(digest_snapshot(socket, "ep1", {}));  // version 2: not past from_version
    set("ep1", digest_of({"c"}));
    ASSERT_TRUE(digest_snapshot(socket, "ep1", {}));  // version 3
    EXPECT_EQ(delta(conn), (DigestUpdate{3, 0, {turn("c")}}));
}

TEST_F(DigestHubSocket, TheSubscriptionClientHandsEveryDeltaToItsCallbackUntilItStops) {
    set("ep1", digest_of({"a"}));
    std::vector<DigestUpdate> seen;
    auto done = digest_subscribe(socket, "ep1", 0, [&](const DigestUpdate& u) {
        seen.push_back(u);
        return false;
    });
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(seen, (std::vector<DigestUpdate>{{1, 0, digest_of({"a"}).turns}}));
    EXPECT_FALSE(digest_subscribe((dir.path / "nobody.sock").string(), "ep1", 0, [](const DigestUpdate&) {
        return true;
    }));
}

TEST(DigestHubPublish, DeltasCarryTheTailFromTheFirstChangedTurn) {
    auto hub = digest_hub_new({});
    auto sub = digest_hub_subscribe(*hub, "ep1");
    ASSERT_TRUE(sub);
    EXPECT_EQ(digest_hub_publish(*hub, "ep1", digest_of({"t1", "t2", "t3"})).version, 1u);
    EXPECT_EQ(digest_hub_publish(*hub, "ep1", digest_of({"t1", "t2", "t3"})).version, 1u);
    EXPECT_EQ(digest_hub_publish(*hub, "ep1", digest_of({"t1", "t2'", "t3'", "t4"})).version, 2u);
    EXPECT_EQ(sub->queue->next(), (DigestUpdate{1, 0, digest_of({"t1", "t2", "t3"}).turns}));
    EXPECT_EQ(sub->queue->next(), (DigestUpdate{2, 1, digest_of({"t2'", "t3'", "t4"}).turns}));
    // Entries are per endpoint.
    EXPECT_EQ(digest_hub_publish(*hub, "ep2", digest_of({"z"})).version, 1u);
}

TEST(DigestHubPublish, FollowersAndTheirQueuesAreBounded) {
    auto hub = digest_hub_new({});
    std::vector<DigestSubscription> subs;
    for (std::size_t i = 0; i < proto::limits::digest_subscribers; ++i) subs.push_back(*digest_hub_subscribe(*hub, "ep1"));
    EXPECT_FALSE(digest_hub_subscribe(*hub, "ep1"));
    // A follower that went makes room.
    subs.back().queue->close();
    EXPECT_TRUE(digest_hub_subscribe(*hub, "ep1"));

    // A follower that never reads is cut off past the queue bound, and the
    // publications go on for the others.
    auto slow = subs.front().queue;
    for (std::size_t i = 0; i <= proto::limits::digest_subscriber_queue; ++i)
        digest_hub_publish(*hub, "ep1", digest_of({std::to_string(i)}));
    EXPECT_TRUE(slow->gone());
    EXPECT_FALSE(slow->next());
    EXPECT_EQ(hub->entries.at("ep1").version, proto::limits::digest_subscriber_queue + 1);
}

TEST(DigestHubRecords, ReadObjectsAndArraysAndNameWhatIsWrong) {
    EXPECT_EQ(digest_req_text(DigestReq{"ep1", 3, {}}), R"({"id":"ep1","from_version":3,"over":{}})");
    EXPECT_EQ(digest_req_parse(R"(["ep1"])"), (DigestReq{"ep1", 0, {}}));
    EXPECT_EQ(digest_req_parse(R"({"id":"ep1","over":{"window_turns":2},"x":1})"),
              (DigestReq{"ep1", 0, {2, std::nullopt, std::nullopt}}));
    EXPECT_EQ(digest_req_parse("[]").error(), "struct DigestReq with 3 elements");
    EXPECT_FALSE(digest_req_parse(R"({"id":"a","id":"b"})"));

    EXPECT_EQ(digest_result_text(DigestResult{std::nullopt, 0}), R"({"version":0})");
    EXPECT_EQ(digest_result_parse("[]"), (DigestResult{}));
    EXPECT_EQ(digest_result_parse("{}"), (DigestResult{}));

    EXPECT_EQ(digest_update_parse(R"([1,0,[]])"), (DigestUpdate{1, 0, {}}));
    EXPECT_EQ(digest_update_parse(R"([1,0])").error(), "struct DigestUpdate with 3 elements");
    EXPECT_EQ(digest_update_parse(R"({"version":1,"turns":[]})").error(), "missing field `from`");
    EXPECT_FALSE(digest_update_parse(R"({"version":-1,"from":0,"turns":[]})"));
    const DigestUpdate u{5, 1, {turn("q")}};
    EXPECT_EQ(digest_update_parse(digest_update_text(u)), u);
}

}  // namespace
}  // namespace vyn::hubs::digesthub
