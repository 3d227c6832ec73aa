/*
 * Follows a user-input report from its text to the links filed for it. Absolute paths are pulled
 * from the text, a receipt is minted for them, a controller on another node is asked about them
 * through a queue, and its reply either resolves the receipt or is refused with a fixed text.
 * Times go in as plain millisecond numbers and the receipt ids, session facts and watcher through
 * callbacks, so the tests reach deadlines without sleeping. ResolveFixture and Fixture give a test
 * its own store, because an accepted reply closes the receipt for good.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "vyn/broker/session/user_input_report.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::broker::input_report_test {
namespace {

// The second argument caps the result: seven one-letter paths with a cap of 5 give the first five.
// Quotes, brackets and closing punctuation around a path are shed, and a path named twice is
// listed once, at its first place.
TEST(HelperLinesExtract, FindsDistinctAbsolutePathsInOrder) {
    struct Case {
        std::string_view text;
        std::vector<std::string> paths;
    };
    // The third row holds near misses that must yield nothing: a relative path, a URL whose
    // slashes follow a scheme, a lone slash, and a home mark with no name after it.
    const Case cases[] = {
        {"look at /tmp/a.txt and ~/notes/b.md.", {"/tmp/a.txt", "~/notes/b.md"}},
        {"\"C:\\Users\\me\\x.log\", (D:/data/y) and /tmp/a.txt /tmp/a.txt",
         {"C:\\Users\\me\\x.log", "D:/data/y", "/tmp/a.txt"}},
        {"relative/path, https://example.org/x, a / b, ~ and ~/", {}},
        {"'/etc/hosts'... `/usr/bin/env`:", {"/etc/hosts", "/usr/bin/env"}},
        {"/a /b /c /d /e /f /g", {"/a", "/b", "/c", "/d", "/e"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(helper_lines_extract(c.text, 5), c.paths) << c.text;
}

TEST(InputReceiptStore, OneReceiptPerReportAndBoundedStores) {
    // The store takes its ids from this counter, which is why the first receipt is known to be r1.
    int n = 0;
    InputReceiptStore store([&] { return "r" + std::to_string(++n); });
    auto first = store.mint("s1", "see /tmp/x", "node-b", 4, 1000);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->id, "r1");
    EXPECT_EQ((*first)->paths, (std::vector<std::string>{"/tmp/x"}));
    // A receipt lives one day from its minting: 1000 + 86,400,000 = 86,401,000 ms.
    EXPECT_EQ((*first)->expires_at_ms, 1000 + 86'400'000u);
    // The result has three outcomes: an error, a receipt, or success holding no receipt. The last
    // marks a repeat of a report already minted, so a caller must test the inner value before
    // using it.
    auto again = store.mint("s1", "see /tmp/x", "node-b", 4, 1001);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    auto none = store.mint("s1", "no paths here", "node-b", 4, 1002);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "payload quoted no absolute path");

    // With r1 these 63 make 64 receipts, the most the store holds. All of them fit only because
    // neither the repeat nor the text without a path took a place.
    for (int i = 1; i < 64; ++i)
        ASSERT_TRUE(store.mint("s1", fmt::format("/p/{}", i), "node-b", 4, 1003)) << i;
    auto full = store.mint("s1", "/p/64", "node-b", 4, 1004);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "input receipt capacity reached");
    // Expired receipts make room again.
    EXPECT_TRUE(store.mint("s1", "/p/64", "node-b", 4, 1003 + 86'400'000u));
    // The 63 later receipts expire at 1003 + 86,400,000, exactly the time of this mint, so a
    // receipt already counts as expired at its expiry instant. All 64 are cleared and only the new
    // one is left.
    EXPECT_EQ(store.size(), 1u);
}

TEST(InputReceiptStore, TheWatcherDropsOnlyAnUnansweredReceipt) {
    InputReceiptStore store([] { return std::string("rid"); });
    ASSERT_TRUE(store.mint("s", "/x", "node-b", 1, 0));
    std::vector<std::string> lines;
    // The empty callback stands where the wait for the reply deadline goes, so the watcher comes
    // to its check at once. It finds the receipt unanswered, removes it from the store and logs
    // one line.
    receipt_watch(
        store, "rid", "ep", [] {}, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_FALSE(store.holds("rid"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "HELPER_SERVE_FOR: target=ep receipt=rid outcome=unanswered reason=controller reply deadline");
    // A second watch on the id just dropped finds nothing to drop, so it must stay silent and the
    // count of lines stays at one.
    receipt_watch(
        store, "rid", "ep", [] {}, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(lines.size(), 1u);
}

// A receipt for /a and /b, opened at t0 by connection 4.
struct ResolveFixture {
    static constexpr std::uint64_t t0 = 1'000'000;
    // Equals the expiry the store gives this receipt, 87,400,000, and is therefore the latest
    // lifetime a link in a reply may claim.
    static constexpr std::uint64_t day_end = t0 + 86'400'000;
    InputReceiptStore store{[] { return std::string("rid"); }};
    // EXPECT is used because the ASSERT macros return from the enclosing function and so do not
    // compile in a constructor.
    ResolveFixture() { EXPECT_TRUE(store.mint("s", "/a and /b", "node-b", 4, t0)); }
};

using wire::InputPathResult;
namespace ip = wire::input_path;

TEST(InputReceiptResolve, EachBrokenInvariantHasItsTextAndLeavesTheReceiptOpen) {
    // The acceptable reply that the cases spoil. Its link expires exactly at the day's end, which
    // shows that the upper bound is inclusive.
    const std::vector<InputPathResult> both{{"/a", ip::Registered{"http://h/a", ResolveFixture::day_end}},
                                            {"/b", ip::Missing{}}};
    struct Case {
        const char* what;
        std::string id;
        std::vector<InputPathResult> results;
        std::uint64_t conn;
        std::uint64_t at;
        std::string_view text;
    };
    const std::uint64_t t0 = ResolveFixture::t0;
    // The checks run in a fixed order, and the clock case shows it: at the day's end the link has
    // lapsed too, yet the reply bound is what gets named. Paths are compared as text and by
    // position, so /b/ does not stand for /b. A link must outlive the moment of the reply: one
    // expiring at t0 + 5 is refused when the reply comes at t0 + 5.
    const Case cases[] = {
        {"unknown id", "other", both, 4, t0, "unknown input receipt"},
        {"other connection", "rid", both, 5, t0, "reply is not from the receipt-bound controller connection"},
        {"at the reply bound", "rid", both, 4, t0 + 10'000, "input receipt already answered or past its reply bound"},
        {"clock far past the day", "rid", both, 4, ResolveFixture::day_end,
         "input receipt already answered or past its reply bound"},
        {"one path short", "rid", {both[0]}, 4, t0, "reply paths differ from the receipt"},
        {"one path too many", "rid", {both[0], both[1], {"/c", ip::Missing{}}}, 4, t0,
         "reply paths differ from the receipt"},
        {"a path changed", "rid", {both[0], {"/b/", ip::Missing{}}}, 4, t0, "reply paths differ from the receipt"},
        {"a link past the day", "rid", {{"/a", ip::Registered{"http://h/a", ResolveFixture::day_end + 1}}, both[1]}, 4,
         t0, "reply reference lifetime is outside the receipt bound"},
        {"a link lapsing now", "rid", {{"/a", ip::Registered{"http://h/a", t0 + 5}}, both[1]}, 4, t0 + 5,
         "reply reference lifetime is outside the receipt bound"},
    };
    for (const auto& c : cases) {
        // A fresh receipt for each case, since the good reply at the end of the loop closes it.
        // That reply comes at t0 + 9,999 and is taken, while t0 + 10,000 is refused, so the reply
        // bound is exclusive.
        ResolveFixture f;
        auto resolved = input_receipt_resolve(f.store, c.id, c.results, c.conn, c.at);
        ASSERT_FALSE(resolved) << c.what;
        EXPECT_EQ(resolved.error(), c.text) << c.what;
        // Still open: the right reply, in time, is taken after the wrong one.
        EXPECT_TRUE(input_receipt_resolve(f.store, "rid", both, 4, t0 + 9'999)) << c.what;
    }
}

// One reply can be split: the registered path becomes a record to file and the unanswered one a
// line to log, and the receipt is closed although one path got no link.
TEST(InputReceiptResolve, AnAcceptedReplyFilesLinksLogsRefusalsAndClosesTheReceipt) {
    ResolveFixture f;
    const std::vector<InputPathResult> results{
        {"/a", ip::Registered{"http://h/a", ResolveFixture::day_end}},
        {"/b", ip::Unanswered{"INPUT_PATH_OWNER_UNANSWERED: timed out"}},
    };
    auto resolved = input_receipt_resolve(f.store, "rid", results, 4, ResolveFixture::t0 + 1);
    ASSERT_TRUE(resolved);
    // The record is stamped with the time of the reply, t0 + 1, not with the expiry of the link.
    EXPECT_EQ(resolved->records,
              (std::vector<store::HelperLine>{{"rid", "/a", "http://h/a", ResolveFixture::t0 + 1}}));
    EXPECT_EQ(resolved->declined,
              (std::vector<std::string>{"path=/b outcome=unanswered reason=INPUT_PATH_OWNER_UNANSWERED: timed out"}));
    // A second reply, even an identical one, gets the same text as a late one, so nothing is filed
    // twice.
    auto again = input_receipt_resolve(f.store, "rid", results, 4, ResolveFixture::t0 + 2);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "input receipt already answered or past its reply bound");
    // The watcher leaves an answered receipt alone.
    std::vector<std::string> lines;
    receipt_watch(f.store, "rid", "ep", [] {}, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_TRUE(lines.empty());
}

// Over hostile replies of every shape: a reply is taken exactly when it names
// the receipt's paths in order with every link inside the day, and what is
// filed is only plain, bounded links of the receipt's own paths.
TEST(InputReceiptResolve, ArbitraryRepliesAreTakenOnlyWhenTheyKeepEveryInvariant) {
    // The fixed seed makes a failing round repeatable. The standard fixes this engine's output,
    // and plain remainders are used because the library distributions may differ between
    // platforms.
    std::mt19937_64 rng(0x5eed);
    const std::vector<std::string> pool{"/a", "/b", "/c", "/a/"};
    // The prefix alone is 9 bytes, so this URL is 9 bytes over the limit. Unfit URLs do not make
    // the reply fail; their paths must end up among the declined lines instead.
    const std::string long_url = "http://h/" + std::string(proto::limits::input_path_url_bytes, 'x');
    const std::vector<std::string> urls{"http://h/a", "https://h/b", "http://h/a b", "ftp://h/a", "http://h/\x1b[2J",
                                        long_url, ""};
    for (int round = 0; round < 2000; ++round) {
        ResolveFixture f;
        std::vector<InputPathResult> results(rng() % 4);
        for (auto& r : results) {
            r.path = pool[rng() % pool.size()];
            switch (rng() % 4) {
                case 0: {
                    // With a reply at t0 to t0 + 2, offset 0 has always lapsed, offset 1 is valid
                    // only at t0 itself, 5 and 86,400,000 are valid, and 86,400,001 is one past
                    // the day.
                    const std::uint64_t offsets[] = {0, 1, 86'400'000, 86'400'001, 5};
                    r.outcome = ip::Registered{urls[rng() % urls.size()],
                                               ResolveFixture::t0 + offsets[rng() % std::size(offsets)]};
                    break;
                }
                case 1:
                    r.outcome = ip::Missing{};
                    break;
                case 2:
                    // One shape is all line breaks, which would split a log line. The other
                    // repeats a character of three UTF-8 bytes, so a cut at a byte limit can fall
                    // inside it.
                    r.outcome = ip::Declined{rng() % 2 ? std::string(rng() % 700, '\n') : [&] {
                        std::string text;
                        for (std::size_t n = rng() % 300; n > 0; --n) text += "\u20ac";
                        return text;
                    }()};
                    break;
                default:
                    r.outcome = ip::Unanswered{"x"};
            }
        }
        const std::uint64_t at = ResolveFixture::t0 + rng() % 3;
        // The expected verdict is worked out here from paths and link lifetimes alone. URL text
        // and reason text are left out on purpose, as they decide where a result goes and not
        // whether the reply is taken.
        bool keeps = results.size() == 2 && results[0].path == "/a" && results[1].path == "/b";
        for (const auto& r : results)
            if (const auto* reg = std::get_if<ip::Registered>(&r.outcome))
                keeps = keeps && reg->expires_at_ms > at && reg->expires_at_ms <= ResolveFixture::day_end;
        auto resolved = input_receipt_resolve(f.store, "rid", results, 4, at);
        ASSERT_EQ(resolved.has_value(), keeps) << round;
        if (!resolved) continue;
        // Nothing may vanish: each result is a record, a declined line or a missing path, and only
        // the missing ones leave no trace in either list.
        EXPECT_EQ(resolved->records.size() + resolved->declined.size() +
                      std::count_if(results.begin(), results.end(),
                                    [](const auto& r) { return std::holds_alternative<ip::Missing>(r.outcome); }),
                  results.size());
        for (const auto& record : resolved->records) {
            EXPECT_TRUE(record.path == "/a" || record.path == "/b");
            EXPECT_LE(record.url.size(), proto::limits::input_path_url_bytes);
            EXPECT_TRUE(record.url.starts_with("http://") || record.url.starts_with("https://")) << record.url;
            EXPECT_EQ(record.url.find_first_of(std::string(" \n\x1b", 3)), std::string::npos) << record.url;
        }
        for (const auto& line : resolved->declined) {
            EXPECT_EQ(line.find('\n'), std::string::npos);
            // The extra 64 bytes leave room for the text around the reason. For /b and an
            // unanswered outcome that text takes 34 bytes.
            EXPECT_LE(line.size(), proto::limits::input_path_reason_bytes + 64);
            EXPECT_TRUE(proto::is_valid_utf8(line)) << line;
        }
    }
}

// A report judged against a session whose controller is on node-b.
struct Fixture {
    std::shared_ptr<WriterQueue<ControllerMsg>> queue = std::make_shared<WriterQueue<ControllerMsg>>(8);
    ReportSession session;
    ReportEnv env;
    std::optional<std::string> local_node = std::string("node-a");
    std::optional<store::InfoJson> info;
    std::optional<std::string> delivery;
    bool matches = false;
    int watched = 0;

    // The callbacks capture this and read the fields when called, so a test can change a field
    // between two judgements. It also means a Fixture must not be copied or moved, or its
    // callbacks would still point at the old one.
    Fixture() {
        info = store::info_json_new("ep", "t", 1, "harness-7", "idle");
        session.controller = ReportController{"node-b", 42, queue};
        session.receipts = std::make_shared<InputReceiptStore>([] { return std::string("rid"); });
        session.delivery_state = [this] { return delivery; };
        session.delivery_bytes_match = [this](std::string_view) { return matches; };
        env.local_node_id = [this] { return local_node; };
        env.info_read = [this](std::string_view) { return info; };
        env.now_ms = 1000;
        // Only counts the call, so no watcher runs and a minted receipt stays in the store.
        env.watch = [this](std::shared_ptr<InputReceiptStore>, std::string) { ++watched; };
    }
    std::optional<std::string> judge(UserInputReport report = {"ep", "harness-7", "open /tmp/f", 2000}) {
        return user_input_report_judge(report, session, env);
    }
};

TEST(UserInputReport, DeclinesInOrder) {
    // Each step breaks one more precondition; the earliest broken one is named.
    Fixture f;
    // The later preconditions are broken from the start, so the first answers prove that the
    // session is checked before expiry, delivery state and matching bytes.
    f.matches = true;
    f.delivery = "delivery-write-in-progress";
    f.env.now_ms = 2000;
    f.info->session_id = "other";
    EXPECT_EQ(f.judge(), "report session authentication failed");
    f.info.reset();
    EXPECT_EQ(f.judge(), "report endpoint has no authenticated session");
    f.local_node.reset();
    EXPECT_EQ(f.judge(), "local node identity unavailable");

    Fixture g;
    g.matches = true;
    g.delivery = "delivery-write-in-progress";
    // A report expiring at 2000 is already expired when the clock reads 2000 and still good at
    // 1999.
    g.env.now_ms = 2000;
    EXPECT_EQ(g.judge(), "input report expired before broker receipt");
    // A declined report must leave no receipt behind, or it would use up capacity.
    EXPECT_EQ(g.session.receipts->size(), 0u);
    g.env.now_ms = 1999;
    EXPECT_EQ(g.judge(), "delivery-write-in-progress");
    g.delivery.reset();
    EXPECT_EQ(g.judge(), "payload matches core-written PTY delivery bytes");
    g.matches = false;
    EXPECT_EQ(g.judge(UserInputReport{"ep", "harness-7", "no path", 2000}),
              "payload quoted no absolute path");
    EXPECT_EQ(g.judge(UserInputReport{"ep", "", "open /tmp/f", 2000}),
              "report session authentication failed");
}

TEST(UserInputReport, ARemoteControllerGetsOnePathsRequestPerReport) {
    Fixture f;
    EXPECT_EQ(f.judge(), std::nullopt);
    // The repeat is no error, but the store gives no new receipt for it, so it is neither sent nor
    // watched again.
    EXPECT_EQ(f.judge(), std::nullopt);
    EXPECT_EQ(f.watched, 1);
    auto sent = f.queue->pop();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->envelope.kind, "user-input-paths");
    EXPECT_EQ(sent->envelope.payload, (Json{{"receipt_id", "rid"},
                                            {"session", "harness-7"},
                                            {"paths", {"/tmp/f"}},
                                            {"received_at_ms", 1000}}));
    f.queue->close();
    EXPECT_FALSE(f.queue->pop());
}

TEST(UserInputReport, NothingIsAskedOfALocalControllerOrNone) {
    Fixture local;
    local.session.controller->node = "node-a";
    // With the node equal to the local one the judgement ends before the session is read. No
    // result here therefore means nothing to ask, not that the report was authenticated.
    local.info.reset();  // would decline if it were read
    EXPECT_EQ(local.judge(), std::nullopt);
    Fixture none;
    none.session.controller.reset();
    EXPECT_EQ(none.judge(), std::nullopt);
    // The same holds with no session at all, even for a report whose expiry of 0 is long past the
    // clock's 1000.
    EXPECT_EQ(user_input_report_judge({"ep", "s", "/x", 0}, std::nullopt, none.env), std::nullopt);
    local.queue->close();
    EXPECT_FALSE(local.queue->pop());
}

// A request that cannot be queued takes its receipt with it, and the watcher is not started, which
// shows that watching begins only after the request is queued.
TEST(UserInputReport, AClosedControllerQueueDropsTheReceipt) {
    Fixture f;
    f.queue->close();
    EXPECT_EQ(f.judge(), "receipt-bound controller queue unavailable");
    EXPECT_EQ(f.session.receipts->size(), 0u);
    EXPECT_EQ(f.watched, 0);
}

}  // namespace
}  // namespace vyn::broker::input_report_test
