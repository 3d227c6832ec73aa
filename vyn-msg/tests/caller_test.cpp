/*
 * Tests how a process finds which endpoint it speaks for: first through environment variables,
 * then by matching its ancestor processes against the pids stored in endpoint records. Each test
 * builds a temporary home, writes records into it and, except where the real process tree is the
 * subject, supplies a fake ancestry with its own set of live pids. Notices go to a string, so a
 * test can also check what would have been printed.
 */
#include "vyn/msg/caller.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <span>
#include <set>

#include "msg_home.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vyn;
using test_support::ScopedEnv;

// A home with endpoint records, and the four variables cleared.
struct CallerHome : msg_test::MsgHome {
    ScopedEnv agent{"VYN_AGENT_ID", nullptr};
    ScopedEnv endpoint{"VYN_ENDPOINT_ID", nullptr};

    // Writing the same id again replaces its record, which the index test uses to move a claim. A
    // failed ASSERT leaves only this helper: the test is marked failed but its body carries on.
    void add(const std::string& id, const std::string& session_id, store::PidValue pid,
             std::optional<std::uint32_t> parent_pid = std::nullopt) {
        auto dir = store::endpoint_dir_in(root, id);
        ASSERT_TRUE(dir);
        fs::create_directories(*dir);
        auto record = store::info_json_new(id, "0", 0, session_id, "ready_agent");
        record.pid = std::move(pid);
        record.parent_pid = parent_pid;
        ASSERT_TRUE(store::info_write_locked(*dir, record));
    }
};

// A process tree of our own: ancestry 100 -> 200 -> 300, and a set of live pids.
struct FakeTree {
    std::vector<sys::Pid> chain{100, 200, 300};
    std::set<sys::Pid> live{100, 200, 300};
    msg::NoticeLatch latch;
    proto::StringSink notices;
    // The returned callbacks and pointers refer to this object, so the tree has to outlive them.
    // They read chain and live at call time, and every call shares one latch, which is what lets a
    // test see that a notice is not repeated.
    msg::AncestrySources sources() {
        msg::AncestrySources s;
        s.ancestry = [this] { return chain; };
        s.is_live = [this](sys::Pid p) { return live.contains(p); };
        s.latch = &latch;
        s.notice_sink = &notices;
        return s;
    }
};

TEST(CallerResolution, VariablesAreTriedInOrderAndEmptyOnesCountAsAbsent) {
    CallerHome h;
    h.add("alpha", "sess-a", store::PidValue::number(1));
    h.add("alpha-w1", "sess-worker", store::PidValue::number(1));  // nested, found by session
    h.add("beta", "sess-b", store::PidValue::number(1));
    FakeTree tree;
    // With no live process, a row that falls through to ancestry ends without an answer, so each
    // expected id must come from a variable.
    tree.live.clear();

    struct Case {
        const char* qav;
        const char* agent;
        const char* endpoint;
        std::optional<std::string> want;
    };
    // In the first row all three variables are set and the session match, beta, beats both the
    // agent id zed and the existing endpoint alpha.
    const Case cases[] = {
        {"sess-b", "zed", "alpha", "beta"},
        {"sess-worker", nullptr, nullptr, "alpha-w1"},
        {"SESS-B", nullptr, nullptr, std::nullopt},  // exact, case-sensitive
        {"nobody", "ghost", "alpha", "ghost"},       // agent id returned unchecked
        {"nobody", "", "alpha", "alpha"},            // empty agent id is absent
        {"", "", "beta", "beta"},
        {nullptr, nullptr, "missing", std::nullopt},   // no record: on to ancestry
        {nullptr, nullptr, "../beta", std::nullopt},   // never becomes a path
        {"\xff\xfe", nullptr, nullptr, std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) {
        // Every row sets all three variables, null ones included, so nothing carries over from the
        // row before or from the surrounding environment.
        ScopedEnv q("QAV_SESSION_ID", c.qav), a("VYN_AGENT_ID", c.agent), e("VYN_ENDPOINT_ID", c.endpoint);
        EXPECT_EQ(msg::resolve_session_endpoint_in(h.root, tree.sources()), c.want)
            << (c.qav ? c.qav : "-") << " " << (c.agent ? c.agent : "-") << " "
            << (c.endpoint ? c.endpoint : "-");
    }
}

TEST(CallerResolution, FirstListedSessionMatchWins) {
    CallerHome h;
    h.add("aa", "same", store::PidValue::number(1));
    h.add("bb", "same", store::PidValue::number(1));
    ScopedEnv q("QAV_SESSION_ID", "same");
    FakeTree tree;
    auto got = msg::resolve_session_endpoint_in(h.root, tree.sources());
    ASSERT_TRUE(got);
    // Either id passes, since the listing order is not pinned. What matters is that a shared
    // session id still gives an answer without a notice, unlike a shared ancestor.
    EXPECT_TRUE(*got == "aa" || *got == "bb");
    EXPECT_EQ(tree.notices.str(), "");
}

TEST(CallerResolution, AncestryTakesTheNearestClaimedAncestor) {
    struct Case {
        const char* name;
        std::function<void(CallerHome&)> records;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"nearest wins",
         [](CallerHome& h) {
             // The farther claim is written first, so the answer cannot come from the order of
             // creation: the chain runs 100, 200, 300 and 200 is met before 300.
             h.add("far", "s1", store::PidValue::number(300));
             h.add("near", "s2", store::PidValue::number(200));
         },
         "near"},
        {"parent_pid counts", [](CallerHome& h) { h.add("p", "s", store::PidValue::number(999), 100u); },
         "p"},
        {"pid and parent_pid of one endpoint count once",
         [](CallerHome& h) { h.add("one", "s", store::PidValue::number(100), 100u); }, "one"},
        {"text pid takes part only through parent_pid",
         [](CallerHome& h) {
             // Were the text "100" read as a number, this record would win as the nearest; it has
             // no parent_pid, so the claim on 300 is taken.
             h.add("texty", "s", store::PidValue::text("100"));
             h.add("other", "s", store::PidValue::number(300));
         },
         "other"},
        {"dead pid is no candidate", [](CallerHome& h) { h.add("dead", "s", store::PidValue::number(400)); },
         std::nullopt},
        {"nested never owns by ancestry",
         [](CallerHome& h) { h.add("top-w1", "s", store::PidValue::number(100)); }, std::nullopt},
        {"a live claim outside the chain is no ancestor",
         [](CallerHome& h) { h.add("stranger", "s", store::PidValue::number(500)); }, std::nullopt},
        {"a claim outside the chain does not hide one in it",
         [](CallerHome& h) {
             h.add("stranger", "s", store::PidValue::number(500));
             h.add("far", "s2", store::PidValue::number(300));
         },
         "far"},
    };
    for (const auto& c : cases) {
        CallerHome h;
        c.records(h);
        FakeTree tree;
        // 999 and 500 are alive but not in the chain, so rows using them test ancestry and not
        // liveness; 400 stays out of the live set for the dead pid row.
        tree.live.insert(999);
        tree.live.insert(500);
        // The first look reads every record and completes the owner index;
        // the second reads the index, and must answer the same.
        for (const char* look : {"scan", "index"}) {
            EXPECT_EQ(msg::resolve_by_ancestry_in(h.root, tree.sources()), c.want) << c.name << " " << look;
        }
        // No row is ambiguous, not even the one whose pid and parent_pid are both 100, so a notice
        // here would mean one endpoint was counted twice.
        EXPECT_EQ(tree.notices.str(), "") << c.name;
    }
}

// Once the owner index is complete, only the ancestors' records are read: a
// record written later is found through it, a rewrite moves its claim, and a
// hint whose record has gone or says otherwise is dropped.
TEST(CallerResolution, TheOwnerIndexFollowsEveryRecordWrittenAfterItIsComplete) {
    CallerHome h;
    h.add("first", "s", store::PidValue::number(300));
    FakeTree tree;
    EXPECT_EQ(msg::resolve_by_ancestry_in(h.root, tree.sources()), "first");
    // The first lookup had to read every record, and it leaves this marker to say that the index
    // can now be relied on.
    ASSERT_TRUE(fs::exists(h.root / ".owners" / "complete"));

    // This record is written after the marker, and 200 is nearer than 300, so the answer changes
    // only if the write also updated the index.
    h.add("later", "s", store::PidValue::number(200));
    EXPECT_EQ(msg::resolve_by_ancestry_in(h.root, tree.sources()), "later");

    h.add("later", "s", store::PidValue::number(999));  // moved to a process outside the chain
    // Checked before the next lookup, so it is the write itself that has to remove the old hint
    // under 200.
    EXPECT_FALSE(fs::exists(h.root / ".owners" / "200" / "later"));
    EXPECT_EQ(msg::resolve_by_ancestry_in(h.root, tree.sources()), "first");

    // Deleting the directory goes around the record writer and leaves a stale hint under 300. The
    // lookup has to notice that the record is gone, give no answer, and clear the hint along with
    // its emptied directory.
    fs::remove_all(h.root / "first");
    EXPECT_EQ(msg::resolve_by_ancestry_in(h.root, tree.sources()), std::nullopt);
    EXPECT_FALSE(fs::exists(h.root / ".owners" / "300"));
    EXPECT_EQ(tree.notices.str(), "");
}

TEST(CallerResolution, AmbiguousNearestAncestorGivesNoAnswerAndOneNotice) {
    CallerHome h;
    h.add("aa", "s1", store::PidValue::number(100));
    // Its own pid, 999, is live but outside the chain, so bb ties with aa on process 100 only
    // through parent_pid.
    h.add("bb", "s2", store::PidValue::number(999), 100u);
    h.add("cc", "s3", store::PidValue::number(200));  // a farther exact match is not consulted
    FakeTree tree;
    tree.live.insert(999);
    EXPECT_EQ(msg::resolve_by_ancestry_in(h.root, tree.sources()), std::nullopt);
    EXPECT_EQ(tree.notices.str(),
              "SELF_DETECT_AMBIGUOUS:100: endpoints aa, bb all record process 100 as their owner, so this "
              "session cannot tell which one it is and will not guess. Messages carry the id you pass to "
              "--from. Bind each endpoint from its own session to make the sender resolvable.\n");
    // With the variables cleared this call reaches the same ambiguity by way of ancestry; the
    // shared latch keeps the notice count at one.
    EXPECT_EQ(msg::resolve_session_endpoint_in(h.root, tree.sources()), std::nullopt);
    EXPECT_EQ(std::count(tree.notices.str().begin(), tree.notices.str().end(), '\n'), 1);
}

TEST(CallerResolution, RealAncestryFindsTheRecordOfOurParent) {
    CallerHome h;
    h.add("owner", "s", store::PidValue::number(static_cast<std::uint32_t>(::getppid())));
    // Neither call is given a root or sources, so the home comes from the environment and the
    // ancestry from the running test process.
    EXPECT_EQ(msg::resolve_session_endpoint(), "owner");
    EXPECT_EQ(msg::resolve_by_ancestry(), "owner");
}

TEST(CallerResolution, NoRootNoAncestorsNoAnswer) {
    CallerHome h;  // qavery never created
    FakeTree tree;
    EXPECT_EQ(msg::resolve_session_endpoint_in(h.root, tree.sources()), std::nullopt);
    tree.chain.clear();
    // This record would match the default chain at 100, so the missing answer is due to the
    // emptied chain alone.
    h.add("x", "s", store::PidValue::number(100));
    EXPECT_EQ(msg::resolve_by_ancestry_in(h.root, tree.sources()), std::nullopt);
}

}  // namespace
