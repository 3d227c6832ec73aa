// Code redemption and knock intake against a home of the test's own: a repeat
// of a redemption gets its first reply and writes nothing more, a spent code
// is refused to anyone else, the hourly limit per node holds for codes and
// knocks alike, and two streams racing for one code spend it once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "vyn/brain/dispatch/feeds.hpp"
#include "vyn/brain/dispatch/redeem.hpp"
#include "vyn/net/knockmsg/knockmsg.hpp"
#include "vyn/net/presencemsg/presencemsg.hpp"
#include "vyn/net/redeemmsg/redeemmsg.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::brain::dispatch {
namespace {

namespace kn = vyn::policy::knock;
namespace nw = vyn::net::wire;
using ::testing::HasSubstr;

const std::string peer_a(64, 'a');
const std::string peer_b(64, 'b');
// Time is an argument to the calls under test, so expiry and the hourly limit follow this value
// and not the wall clock.
constexpr std::uint64_t now = 1'800'000'000'000;
const std::string secret = "0123456789abcdef0123";

// Every test starts with its own home holding one unspent code that grants MSG on bob. The stores
// are found through VYN_HOME, so tests share no state on disk.
class RedeemHome : public ::testing::Test {
  protected:
    // The code was made one second before now and runs out an hour after it, so calls at now plus
    // a few milliseconds never fail on expiry.
    void SetUp() override {
        kn::KnockCode code;
        code.code = secret;
        code.target = "bob";
        code.surfaces = {"MSG"};
        code.created_ms = now - 1000;
        code.expires_ms = now + 3'600'000;
        code.form = kn::CodeForm::Sealed;
        kn::KnockStore store;
        store.codes.push_back(code);
        ASSERT_TRUE(kn::knock_store_save(store));
    }

    // Only the line sink is set. It takes the lock because the racing test calls it from several
    // threads, and it captures the fixture, which must outlive the hooks.
    RedeemHooks hooks() {
        return RedeemHooks{{}, [this](std::string_view line) {
                               std::lock_guard lock(mu);
                               lines.emplace_back(line);
                           }};
    }
    // Gives 0 for a store that does not load as well as for an endpoint with no entry.
    std::size_t rules_for_bob() {
        auto access = policy::access::access_store_load();
        if (!access) return 0;
        for (const auto& acl : access->endpoints)
            if (acl.endpoint == "bob") return acl.rules.size();
        return 0;
    }

    // The order of these members matters: the environment override reads the path of the
    // directory, so the directory is built first and destroyed last.
    test_support::TempDir dir;
    test_support::ScopedEnv home{"VYN_HOME", dir.path.c_str()};
    std::mutex mu;
    std::vector<std::string> lines;
};

TEST_F(RedeemHome, ARepeatGetsTheSameReplyAndAnotherRecordIsRefused) {
    const auto record = nw::redeem_record_new("redeem-1", secret, "alice", false);
    auto first = knock_code_redeem(record, peer_a, now, hooks());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->outcome, "redeemed");
    EXPECT_EQ(first->target, "bob");
    EXPECT_EQ(first->granted, std::vector<std::string>{"MSG"});
    EXPECT_EQ(rules_for_bob(), 1u);
    // The raw file is kept, so the repeat at a later time is caught even if it only rewrites the
    // same grant with a new timestamp.
    const auto after_first = test_support::read_file(store::access_path_in(dir.path));

    auto again = knock_code_redeem(record, peer_a, now + 1, hooks());
    ASSERT_TRUE(again);
    // The whole reply must match, not just the outcome, so a node that lost the first answer can
    // ask again and learn the same grant.
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(test_support::read_file(store::access_path_in(dir.path)), after_first);

    // The same code under another record id, or the same record from another node.
    EXPECT_EQ(knock_code_redeem(nw::redeem_record_new("redeem-2", secret, "alice", false), peer_a, now + 2, hooks())
                  ->outcome,
              "refused");
    // The record id alone does not earn the stored reply; the node that sent it must match too.
    EXPECT_EQ(knock_code_redeem(record, peer_b, now + 3, hooks())->outcome, "refused");

    auto store = kn::knock_store_load();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->codes.at(0).consumed_by, "alice");
    // The repeat and the two refusals left no exchange of their own. The size is asserted first
    // because the next line indexes the list.
    ASSERT_EQ(store->consumed_exchanges.size(), 1u);
    EXPECT_EQ(store->consumed_exchanges[0].origin_node, peer_a);
    // No subnet of this home shows bob: the notice is not produced, the grant stands.
    EXPECT_THAT(lines, ::testing::Contains("KNOCK_NOTICE_UNPRODUCED:bob: no member subnet surfaces bob — the grant "
                                           "stands, the courtesy did not surface"));
}

TEST_F(RedeemHome, TheTargetIsToldWhoRedeemedItsCode) {
    // An open subnet gives the notice somewhere to surface; without one the grant still succeeds,
    // but only a log line reports the missing notice.
    ASSERT_TRUE(store::subnet_store_update([](store::SubnetStore& s) {
        return store::subnet_store_create(s, "lab", store::AccessMode::Open).has_value();
    }));
    // The notice is written during this call, so the row can be read from the store as soon as it
    // returns.
    auto reply = knock_code_redeem(nw::redeem_record_new("redeem-1", secret, "alice", false), peer_a, now, hooks());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->outcome, "redeemed");
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(HasSubstr("KNOCK_NOTICE_UNPRODUCED"))));

    auto db = store::notifs_open_default();
    ASSERT_TRUE(db);
    auto rows = store::notifs_select_active(*db, "lab");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const auto& row = rows->front();
    EXPECT_EQ(row.kind, "knock");
    EXPECT_EQ(row.from_id, "alice");
    EXPECT_EQ(row.to_id, std::optional<std::string>("bob"));
    EXPECT_EQ(row.body, "your invite code was redeemed by alice");
    EXPECT_EQ(row.scope, store::NotifScope::Node);
    // With no coalesce key the row is not marked for merging with other notices.
    EXPECT_EQ(row.coalesce_key, std::nullopt);

    // A repeat of the redemption grants nothing new and tells nobody again.
    ASSERT_TRUE(knock_code_redeem(nw::redeem_record_new("redeem-1", secret, "alice", false), peer_a, now + 1,
                                  hooks()));
    EXPECT_EQ(store::notifs_select_active(*db, "lab")->size(), 1u);
}

TEST_F(RedeemHome, BadRedeemersAreRefusedBeforeAnyLookup) {
    // The code is valid and four attempts stay under the limit of ten, so it is the name that gets
    // each one refused: empty, blank, or containing a path separator.
    for (std::string_view who : {"", "   ", "../etc", "a/b"})
        EXPECT_EQ(knock_code_redeem(nw::redeem_record_new("r", secret, std::string(who), false), peer_a, now, hooks())
                      ->outcome,
                  "refused")
            << who;
    EXPECT_EQ(rules_for_bob(), 0u);
}

TEST_F(RedeemHome, TheEleventhAttemptWithinTheHourIsRefusedWhateverTheCode) {
    // Attempts with a code that does not exist count against the node as well, so guessing uses up
    // the allowance.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(knock_code_redeem(nw::redeem_record_new("r" + std::to_string(i), "ffffffffffffffffffff", "alice",
                                                          false),
                                    peer_a, now + i, hooks())
                      ->outcome,
                  "refused");
    // The right code at now + 20 is the eleventh attempt of this node and gets the same word as a
    // wrong one, so the reply does not reveal that the code exists.
    EXPECT_EQ(knock_code_redeem(nw::redeem_record_new("r-ok", secret, "alice", false), peer_a, now + 20, hooks())
                  ->outcome,
              "refused");
    EXPECT_EQ(rules_for_bob(), 0u);
    // Another node is not held back by the first one's attempts.
    EXPECT_EQ(knock_code_redeem(nw::redeem_record_new("r-ok", secret, "carol", false), peer_b, now + 21, hooks())
                  ->outcome,
              "redeemed");
}

TEST_F(RedeemHome, TwoStreamsRacingForOneCodeSpendItOnce) {
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<std::optional<nw::RedeemReply>> replies(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < replies.size(); ++i)
        threads.emplace_back([&, i] {
            // Record id and name differ per thread, so no call can pass as a repeat of another.
            // Six attempts stay under the hourly limit, which leaves the spent code as the reason
            // for five refusals.
            replies[i] = knock_code_redeem(nw::redeem_record_new("race-" + std::to_string(i), secret,
                                                                 "agent" + std::to_string(i), false),
                                           peer_a, now, hooks());
        });
    for (auto& t : threads)
        t.join();
    int redeemed = 0;
    for (const auto& r : replies) {
        ASSERT_TRUE(r);
        // A true comparison adds one, so the sum counts the winners.
        redeemed += r->outcome == "redeemed";
    }
    EXPECT_EQ(redeemed, 1);
    EXPECT_EQ(rules_for_bob(), 1u);
    auto store = kn::knock_store_load();
    ASSERT_TRUE(store);
    // Losers leave an arrival row too. If two calls loaded the store and saved it in turn without
    // excluding each other, one row would be overwritten and the count would fall below six.
    EXPECT_EQ(store->arrivals.size(), replies.size());  // no arrival row lost
}

TEST_F(RedeemHome, AMonicForAPersonIsNotRecordedButTheCodeRedeems) {
    // The imprint is added to the code that SetUp already saved, so the redemption finds it on
    // disk.
    ASSERT_TRUE(kn::knock_store_update([](kn::KnockStore& s) {
        s.codes.at(0).monic = kn::MonicImprint{"bob", "met at the fair"};
        return true;
    }));
    // An empty name is refused when the last argument is false; with true it marks a person, and
    // the code redeems without an endpoint name.
    auto reply = knock_code_redeem(nw::redeem_record_new("r", secret, "", true), peer_a, now, hooks());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->outcome, "redeemed");
    // The skipped imprint shows up only as a log line naming the sending node; the reply stays a
    // plain success.
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("MONIC_NOT_AN_ENDPOINT: this came from a human at " + peer_a)));
}

TEST_F(RedeemHome, KnockIntakeQueuesRateLimitsAndDegrades) {
    // No lock is needed here, since the worker threads below pass an empty sink and only the main
    // thread logs.
    auto log = [this](std::string_view line) { lines.emplace_back(line); };
    const auto knock = nw::knock_record_new("k-000000000001", "alice", "bob", {"MSG"}, false, false);
    std::vector<std::thread> threads;
    std::vector<std::string> words(10);
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&, i] {
            // Each worker changes its own copy, so the shared knock is only read while the threads
            // run.
            auto k = knock;
            k.knocker = "alice" + std::to_string(i);
            words[i] = knock_intake(k, peer_a, now + i, {}).outcome;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(words, std::vector<std::string>(10, "queued"));
    // The ten queued knocks used up the hour for this node. The name alice is new, so the limit
    // follows the node and not the knocker.
    EXPECT_EQ(knock_intake(knock, peer_a, now + 20, log).outcome, "rate_limited");
    auto store = kn::knock_store_load();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->knocks.size(), 10u);  // two intakes at once lost no knock
    EXPECT_EQ(store->knocks[0].knocker_node, peer_a);

    std::filesystem::remove(store::knocks_path_in(dir.path));
    {
        // The inner scope closes the stream, which flushes the broken text to disk before the next
        // intake reads it.
        std::ofstream bad(store::knocks_path_in(dir.path));
        bad << "{not json";
    }
    // An unreadable store yields its own outcome and a log line instead of an exception. The knock
    // comes from the other node, which has made no attempts, so the limit plays no part.
    EXPECT_EQ(knock_intake(knock, peer_b, now, log).outcome, "degraded");
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("KNOCK_STORE_DEGRADED: ")));
}

// A hosted view settles the word whatever the probe says, so Idle with 0 is still listening. Only
// without one does the second argument count: 0, 1 and 2 give offline, listening and unknown.
TEST(DispatchPresence, WordsFromTheHostedViewAndTheProbe) {
    EXPECT_EQ(presence_word(HostedView::Idle, 0), "listening");
    EXPECT_EQ(presence_word(HostedView::Busy, 1), "busy");  // a reachable listener does not change it
    EXPECT_EQ(presence_word(HostedView::None, 0), "offline");
    EXPECT_EQ(presence_word(HostedView::None, 1), "listening");
    EXPECT_EQ(presence_word(HostedView::None, 2), "unknown");
}

}  // namespace
}  // namespace vyn::brain::dispatch
