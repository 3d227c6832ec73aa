/*
 * Exercises a ring: one message sent to a target, followed by a wait for the reply on a perch made
 * just for that wait. The tests build a home on disk, call msg_ring with bob as target and mostly
 * carol as sender, and compare the outcome kind with what is left in both directories. Where a
 * reply is needed, the ring runs on its own thread while the test plays the other side. The last
 * tests feed finished outcomes to ring_report and check the text, the stream and the exit code.
 */
#include "vyn/msg/ring.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "msg_home.hpp"
#include "vyn/msg/local_send.hpp"
#include "vyn/msg/ready.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vyn;
using test_support::ScopedEnv;
using Kind = msg::RingOutcome::Kind;

struct RingHome : msg_test::MsgHome {
    // A target with a record and no listener: mail to it is spooled.
    void mailbox(const std::string& id) {
        fs::create_directories(dir(id));
        ASSERT_TRUE(store::info_write_locked(dir(id), store::info_json_new(id, "0", 1, "s", "ready_agent")));
    }
    // Carol rings bob with a one-second limit by default, so a test that expects a time-out stays
    // short; tests that expect an answer or an early return pass a longer one.
    msg::RingRequest request(std::string body, std::uint64_t secs = 1) {
        return msg::RingRequest{"bob", "carol", std::nullopt, std::move(body), secs, root, {}, {}};
    }
    // A count that cannot be had reads as 0, the same as an empty spool.
    std::uint64_t pending(const std::string& id) { return store::spool_count_pending(dir(id)).value_or(0); }
};

TEST(Ring, RefusalsWriteNothing) {
    RingHome h;
    EXPECT_EQ(msg::msg_ring(h.request(" \n\t ")).kind, Kind::EmptyMsg);  // before the target is looked at
    EXPECT_EQ(msg::msg_ring(h.request("hi")).kind, Kind::NoPerch);
    // From here bob has a record, so the refusals below come from the admit check and the sender
    // id and not from a missing perch.
    h.mailbox("bob");
    auto req = h.request("hi");
    req.admit = [](std::string_view target, const std::optional<std::string>& caller) {
        return !(target == "bob" && caller == "mallory");
    };
    req.caller = "mallory";
    EXPECT_EQ(msg::msg_ring(req).kind, Kind::Refused);
    // An id that would climb out of the root if it were joined to a path; the last check looks for
    // the directory it would have made.
    req.from = "../carol";
    // With no caller the admit check passes, since an empty optional does not equal "mallory", and
    // the sender id is what gets refused.
    req.caller.reset();
    auto invalid = msg::msg_ring(req);
    EXPECT_EQ(invalid.kind, Kind::InvalidSender);
    EXPECT_FALSE(invalid.detail.empty());
    EXPECT_EQ(h.pending("bob"), 0u);
    EXPECT_FALSE(fs::exists(h.tmp.path / "carol"));
}

TEST(Ring, SpooledWithoutReplyTimesOutAndLeavesNoPerch) {
    RingHome h;
    h.mailbox("bob");
    auto started = std::chrono::steady_clock::now();
    // The padding is there to be trimmed: the spooled row further down holds "ping".
    auto out = msg::msg_ring(h.request("  ping  "));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(out.kind, Kind::QueuedNoReply);
    // The lower bound shows that the whole one-second limit was waited out, although bob had no
    // listener.
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LT(took, std::chrono::seconds(10));  // ends at its time-out, never hangs
    // The perch made for the wait is gone, directory and registry entry both, while the message
    // stays in bob's spool.
    EXPECT_FALSE(fs::exists(h.dir("carol")));
    EXPECT_FALSE(store::registry_lookup_address("carol", h.root));
    auto rows = store::spool_peek_pending(h.dir("bob"));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].from_id, "carol");
    EXPECT_EQ((*rows)[0].body, "ping");
}

TEST(Ring, ReplyArrivesLiveOrThroughTheSpool) {
    for (bool through_spool : {false, true}) {
        RingHome h;
        auto bob = msg::msg_ready("bob", std::nullopt);
        ASSERT_TRUE(bob) << bob.error();
        // The ring blocks until its reply comes, so it runs on another thread and this one acts as
        // bob.
        auto ring = std::async(std::launch::async, [&] { return msg::msg_ring(h.request("ping", 10)); });
        std::optional<msg::Inbound> got;
        ASSERT_TRUE(test_support::eventually([&] { return (got = msg::ready_recv(*bob)).has_value(); }));
        EXPECT_EQ(got->frame, (msg::MsgFrame{"carol", "ping"}));
        // A live sender gets no result until its receipt is answered, so bob must acknowledge
        // before the ring can go on to wait.
        got->receipt->acknowledge();
        // Checked without polling: the reply perch has to be up before the message goes out, or a
        // quick answer would find nobody there.
        EXPECT_TRUE(msg::perch_is_live_in(h.root, "carol"));
        if (through_spool) {
            // Puts the reply straight into the spool although carol is listening, so the ring must
            // watch its spool as well as its listener.
            EXPECT_EQ(msg::msg_spool_guarded_in(h.root, "carol", "bob", "pong").kind,
                      msg::LocalSendOutcome::Kind::Spooled);
        } else {
            EXPECT_EQ(msg::msg_deliver_or_spool("carol", "bob", "pong", h.root).kind,
                      msg::Delivery::Kind::Live);
        }
        auto out = ring.get();
        EXPECT_EQ(out.kind, Kind::Reply);
        EXPECT_EQ(out.reply, (msg::MsgFrame{"bob", "pong"}));
        EXPECT_EQ(out.kept, 0u);
        EXPECT_FALSE(fs::exists(h.dir("carol"))) << through_spool;
        EXPECT_FALSE(store::registry_lookup_address("carol", h.root));
    }
}

TEST(Ring, MailAfterTheReplyStaysInTheSpoolWithoutAPerch) {
    RingHome h;
    h.mailbox("bob");
    auto ring = std::async(std::launch::async, [&] { return msg::msg_ring(h.request("ping", 10)); });
    // Bob's row shows that the ring is past its perch check. Mail put under carol earlier would
    // make that perch count as occupied, and the ring would return PerchExists instead of waiting.
    ASSERT_TRUE(test_support::eventually([&] { return h.pending("bob") == 1u; }));
    ASSERT_TRUE(store::spool_enqueue(h.dir("carol"), "bob", "first"));
    ASSERT_TRUE(store::spool_enqueue(h.dir("carol"), "dave", "second"));
    auto out = ring.get();
    EXPECT_EQ(out.kind, Kind::Reply);
    EXPECT_EQ(out.reply, (msg::MsgFrame{"bob", "first"}));
    // Of the two rows, "first" is taken as the reply and "second" is counted as kept. The ready
    // and info files go, but the directory stays because it holds the spool.
    EXPECT_EQ(out.kept, 1u);
    EXPECT_FALSE(fs::exists(h.dir("carol") / "ready"));
    EXPECT_FALSE(fs::exists(h.dir("carol") / "info.json"));
    EXPECT_EQ(h.pending("carol"), 1u);
    // The kept mail makes "carol" a perch that a later ring will not adopt.
    EXPECT_EQ(msg::sender_perch_state(h.root, "carol"),
              (msg::PerchState{msg::PerchState::Kind::Occupied, "spool", false}));
}

TEST(Ring, APerchItDidNotCreateIsNeverAdopted) {
    struct Case {
        const char* name;
        std::function<void(RingHome&)> setup;
        Kind kind;
        std::string reason;
    };
    // Each case puts something different under carol before the ring. A record, spooled mail or a
    // stray file gives PerchExists with its own reason, while a bare directory gives StaleDir and
    // a path instead.
    const std::vector<Case> cases = {
        {"record", [](RingHome& h) { h.mailbox("carol"); }, Kind::PerchExists, "record"},
        {"spool", [](RingHome& h) { ASSERT_TRUE(store::spool_enqueue(h.dir("carol"), "x", "y")); },
         Kind::PerchExists, "spool"},
        {"content",
         [](RingHome& h) {
             fs::create_directories(h.dir("carol"));
             std::ofstream(h.dir("carol") / "notes.txt") << "mine";
         },
         Kind::PerchExists, "perch content"},
        {"empty", [](RingHome& h) { fs::create_directories(h.dir("carol")); }, Kind::StaleDir, ""},
    };
    for (const auto& c : cases) {
        RingHome h;
        h.mailbox("bob");
        c.setup(h);
        // Counting the entries before and after shows that the ring neither added to nor removed
        // from a directory it did not make.
        auto before = std::distance(fs::directory_iterator(h.dir("carol")), fs::directory_iterator());
        auto out = msg::msg_ring(h.request("ping", 30));
        EXPECT_EQ(out.kind, c.kind) << c.name;
        EXPECT_EQ(out.reason, c.reason) << c.name;
        // Refusing the perch only cancels the wait; the message has still gone to bob's spool.
        EXPECT_TRUE(out.spooled) << c.name;
        if (c.kind == Kind::StaleDir) {
            EXPECT_EQ(out.path, h.dir("carol"));
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(h.dir("carol")), fs::directory_iterator()), before)
            << c.name;
        EXPECT_EQ(h.pending("bob"), 1u) << c.name;
    }
}

TEST(Ring, ASenderWithALiveListenerDoesNotWait) {
    RingHome h;
    h.mailbox("bob");
    auto carol = msg::msg_ready("carol", std::nullopt);
    ASSERT_TRUE(carol);
    auto out = msg::msg_ring(h.request("ping", 30));
    EXPECT_EQ(out.kind, Kind::SentToListener);
    // The listener belongs to carol's own session, so the ring must not tear it down when it
    // returns.
    EXPECT_TRUE(fs::exists(h.dir("carol") / "ready"));
}

TEST(Ring, WhatASendLeftUnderTheSenderIdIsNoPerch) {
    RingHome h;
    h.mailbox("bob");
    fs::create_directories(h.dir("carol"));
    // These names do not count as a perch, so the ring goes ahead and waits, unlike with the stray
    // notes.txt above.
    for (const char* name : {"io-events.log", ".io-events.lock", "last-msg-out.json"})
        std::ofstream(h.dir("carol") / name) << "x";
    EXPECT_EQ(msg::sender_perch_state(h.root, "carol"),
              (msg::PerchState{msg::PerchState::Kind::Absent, "", true}));
    auto out = msg::msg_ring(h.request("ping"));
    EXPECT_EQ(out.kind, Kind::QueuedNoReply);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(h.dir("carol")))
        left.insert(e.path().filename().string());
    // Clean-up removes just what the ring added; the directory and the three older files survive
    // it.
    EXPECT_EQ(left, (std::set<std::string>{"io-events.log", ".io-events.lock", "last-msg-out.json"}));
}

TEST(Ring, APerchThatCannotBeSetUpStillHandsTheMessageOver) {
    RingHome h;
    h.mailbox("bob");
    // The nested sender's parent path is a plain file, so no perch can be made.
    fs::create_directories(h.root);
    std::ofstream(h.root / "carol") << "not a directory";
    auto req = h.request("ping", 30);
    req.from = "carol-w1";
    auto out = msg::msg_ring(req);
    EXPECT_EQ(out.kind, Kind::PerchFailed);
    EXPECT_TRUE(out.spooled);
    EXPECT_FALSE(out.detail.empty());
    EXPECT_EQ(h.pending("bob"), 1u);
    testing::internal::CaptureStderr();
    // The exit code is 1 although the message was spooled, because the caller asked for a reply
    // that cannot be waited for. With an empty status callback the QUEUED line goes to stderr,
    // ahead of the failure line.
    EXPECT_EQ(msg::ring_report(out, "bob", "carol-w1", "30s", {}), 1);
    auto err = testing::internal::GetCapturedStderr();
    // The text inside the parentheses depends on the system error, so the start and the end are
    // compared separately.
    EXPECT_TRUE(err.starts_with("QUEUED:bob\nRING_PERCH_FAIL:carol-w1: no reply perch could be set up ("))
        << err;
    EXPECT_TRUE(err.ends_with("— the message was handed over, but this call cannot wait for the reply.\n"))
        << err;
}

TEST(Ring, ReportLinesAndExitCodes) {
    struct Case {
        msg::RingOutcome outcome;
        std::string err;
        std::string status;
        int code;
    };
    auto with = [](Kind k) { return msg::RingOutcome::of(k); };
    auto exists = with(Kind::PerchExists);
    exists.reason = "record";
    // This flag picks the status word: set, it gives QUEUED:bob, while the stale case leaves it
    // unset and gives SENT:bob.
    exists.spooled = true;
    auto stale = with(Kind::StaleDir);
    stale.path = "/h/qavery/carol";
    auto kept = with(Kind::TimedOut);
    // Two kept messages add a RING_KEPT line after the time-out line and leave the exit code at 0.
    kept.kept = 2;
    const std::vector<Case> cases = {
        {with(Kind::TimedOut), "TIMEOUT:bob did not reply within 10s\n", "", 0},
        {with(Kind::QueuedNoReply),
         "QUEUED_NO_REPLY:bob was not listening, so the message is spooled and still uncollected — no reply "
         "within 10s. It will be delivered when bob next listens.\n",
         "", 0},
        {with(Kind::Refused), "REFUSED:bob: not delivered (nothing was spooled)\n", "", 1},
        {with(Kind::SentToListener), "", "SENT:bob (reply will arrive on your listener)|", 0},
        {exists,
         "RING_PERCH_EXISTS:carol already has a perch (record) — ring will not adopt it, so this call does "
         "not "
         "wait. The reply arrives on your own listener.\n",
         "QUEUED:bob|", 0},
        {stale,
         "RING_STALE_DIR:carol has an empty perch dir at /h/qavery/carol — ring will not reuse or delete a "
         "dir "
         "it did not create, so this call does not wait. If no agent or endpoint is starting up under that "
         "id, "
         "remove the directory by hand and ring again.\n",
         "SENT:bob|", 0},
        {with(Kind::NoPerch), "NO_PERCH:bob is not listening\n", "", 1},
        {with(Kind::EmptyMsg), "EMPTY_MSG: refusing to ring bob with an empty message\n", "", 1},
        {kept,
         "TIMEOUT:bob did not reply within 10s\nRING_KEPT:carol: 2 more message(s) reached carol after the "
         "reply and stay in its spool — `vyn ready carol --once` collects them.\n",
         "", 0},
    };
    for (const auto& c : cases) {
        std::string status;
        testing::internal::CaptureStderr();
        // The bar closes each status line, so "SENT:bob|" also proves that the callback ran
        // exactly once. The "10s" is passed as text and printed as given.
        int code = msg::ring_report(c.outcome, "bob", "carol", "10s",
                                    [&](std::string_view s) { status += std::string(s) + "|"; });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << msg::ring_outcome_word(c.outcome.kind);
        EXPECT_EQ(status, c.status) << msg::ring_outcome_word(c.outcome.kind);
        EXPECT_EQ(code, c.code) << msg::ring_outcome_word(c.outcome.kind);
    }

    testing::internal::CaptureStdout();
    auto reply = msg::RingOutcome::replied(msg::MsgFrame{"bob", "pong"});
    // A reply is the one outcome here that writes to stdout, wrapped as an event element, so it
    // can be piped apart from the notices on stderr.
    EXPECT_EQ(msg::ring_report(reply, "bob", "carol", "10s", {}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "<EVENT type=\"msg\" from=\"bob\">pong</EVENT>\n");

    testing::internal::CaptureStderr();
    // No sender is set in the options, so this expects QAV_SESSION_ID to supply none either.
    msg::RingOptions nobody;
    nobody.target = "bob";
    nobody.body = "hi";
    EXPECT_EQ(msg::run_ring(nobody), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "NO_SELF: ring needs a sender id (--from <id> or $QAV_SESSION_ID)\n");
}

}  // namespace
