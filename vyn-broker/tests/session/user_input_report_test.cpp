#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyn/broker/session/user_input_report.hpp"

namespace vyn::broker::input_report_test {
namespace {

TEST(HelperLinesExtract, FindsDistinctAbsolutePathsInOrder) {
    struct Case {
        std::string_view text;
        std::vector<std::string> paths;
    };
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
    int n = 0;
    InputReceiptStore store([&] { return "r" + std::to_string(++n); });
    auto first = store.mint("s1", "see /tmp/x", "node-b", 4, 1000);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->id, "r1");
    EXPECT_EQ((*first)->paths, (std::vector<std::string>{"/tmp/x"}));
    EXPECT_EQ((*first)->expires_at_ms, 1000 + 86'400'000u);
    auto again = store.mint("s1", "see /tmp/x", "node-b", 4, 1001);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    auto none = store.mint("s1", "no paths here", "node-b", 4, 1002);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "payload quoted no absolute path");

    for (int i = 1; i < 64; ++i)
        ASSERT_TRUE(store.mint("s1", fmt::format("/p/{}", i), "node-b", 4, 1003)) << i;
    auto full = store.mint("s1", "/p/64", "node-b", 4, 1004);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "input receipt capacity reached");
    // Expired receipts make room again.
    EXPECT_TRUE(store.mint("s1", "/p/64", "node-b", 4, 1003 + 86'400'000u));
    EXPECT_EQ(store.size(), 1u);
}

TEST(InputReceiptStore, TheWatcherDropsOnlyAnUnansweredReceipt) {
    InputReceiptStore store([] { return std::string("rid"); });
    ASSERT_TRUE(store.mint("s", "/x", "node-b", 1, 0));
    std::vector<std::string> lines;
    receipt_watch(
        store, "rid", "ep", [] {}, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_FALSE(store.holds("rid"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "HELPER_SERVE_FOR: target=ep receipt=rid outcome=unanswered reason=controller reply deadline");
    receipt_watch(
        store, "rid", "ep", [] {}, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(lines.size(), 1u);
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

    Fixture() {
        info = store::info_json_new("ep", "t", 1, "harness-7", "idle");
        session.controller = ReportController{"node-b", 42, queue};
        session.receipts = std::make_shared<InputReceiptStore>([] { return std::string("rid"); });
        session.delivery_state = [this] { return delivery; };
        session.delivery_bytes_match = [this](std::string_view) { return matches; };
        env.local_node_id = [this] { return local_node; };
        env.info_read = [this](std::string_view) { return info; };
        env.now_ms = 1000;
        env.watch = [this](std::shared_ptr<InputReceiptStore>, std::string) { ++watched; };
    }
    std::optional<std::string> judge(UserInputReport report = {"ep", "harness-7", "open /tmp/f", 2000}) {
        return user_input_report_judge(report, session, env);
    }
};

TEST(UserInputReport, DeclinesInOrder) {
    // Each step breaks one more precondition; the earliest broken one is named.
    Fixture f;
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
    g.env.now_ms = 2000;
    EXPECT_EQ(g.judge(), "input report expired before broker receipt");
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
    local.info.reset();  // would decline if it were read
    EXPECT_EQ(local.judge(), std::nullopt);
    Fixture none;
    none.session.controller.reset();
    EXPECT_EQ(none.judge(), std::nullopt);
    EXPECT_EQ(user_input_report_judge({"ep", "s", "/x", 0}, std::nullopt, none.env), std::nullopt);
    local.queue->close();
    EXPECT_FALSE(local.queue->pop());
}

TEST(UserInputReport, AClosedControllerQueueDropsTheReceipt) {
    Fixture f;
    f.queue->close();
    EXPECT_EQ(f.judge(), "receipt-bound controller queue unavailable");
    EXPECT_EQ(f.session.receipts->size(), 0u);
    EXPECT_EQ(f.watched, 0);
}

}  // namespace
}  // namespace vyn::broker::input_report_test
