// The attach observer's steps over scripted snapshots and an injected clock:
// the shell attach events and their causing node, and the away and return
// notices of an endpoint left unattended.
#include "vyn/broker/attach_observer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace vyn::broker::attach_observer_test {
namespace {

AttachState viewers_on(std::vector<std::string> nodes) {
    AttachState s;
    s.viewers = static_cast<std::uint32_t>(nodes.size());
    s.viewer_nodes = std::move(nodes);
    return s;
}
AttachState controlled_from(std::string node, std::vector<std::string> viewers = {}) {
    auto s = viewers_on(std::move(viewers));
    s.controlled = true;
    s.controller_node = std::move(node);
    return s;
}

TEST(AttachChangeBy, NamesTheOneNodeWhoseCountChanged) {
    struct Case {
        AttachState before, after;
        std::optional<std::string> by;
    };
    const std::vector<Case> cases = {
        {viewers_on({"A"}), viewers_on({"B"}), std::nullopt},  // two nodes changed
        {viewers_on({"A"}), controlled_from("C", {"A"}), "C"},
        {viewers_on({"A", "B"}), viewers_on({"B"}), "A"},
        {viewers_on({"A"}), viewers_on({"A"}), std::nullopt},
        {controlled_from("C"), viewers_on({"C"}), std::nullopt},  // C's count is unchanged
    };
    for (const auto& c : cases)
        EXPECT_EQ(attach_change_by(c.before, c.after), c.by);
}

class Observer : public ::testing::Test {
  protected:
    Observer() : observer(hooks()) {}
    AttachObserverHooks hooks() {
        AttachObserverHooks h;
        h.linked_shells = [this](std::string_view owner) {
            std::vector<std::pair<std::string, std::string>> out;
            for (const auto& [key, token] : shells)
                if (key.first == owner) out.emplace_back(key.second, token);
            return out;
        };
        h.attach_write = [this](const ShellAttachEvent& e) { events.push_back(e); };
        h.spool_notice = [this](std::string_view endpoint, std::string_view event) -> std::expected<void, std::string> {
            if (spool_fails) return std::unexpected(std::string("disk full"));
            spooled.emplace_back(std::string(endpoint), std::string(event));
            return {};
        };
        h.emit = [this](std::string_view line) { lines.emplace_back(line); };
        return h;
    }

    std::map<std::pair<std::string, std::string>, std::string> shells;
    std::vector<ShellAttachEvent> events;
    std::vector<std::pair<std::string, std::string>> spooled;
    std::vector<std::string> lines;
    bool spool_fails = false;
    AttachObserver observer;
};

TEST_F(Observer, AnUnattendedEndpointGetsOneAwayNoticeAndOneReturn) {
    const AttachSnapshot alone{{"a1", AttachState{}}};
    observer.tick(alone, 0);
    observer.tick(alone, 299'999);
    EXPECT_TRUE(spooled.empty());
    observer.tick(alone, 300'000);
    observer.tick(alone, 900'000);
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_EQ(spooled[0].first, "a1");
    EXPECT_TRUE(spooled[0].second.starts_with(
        "<EVENT type=\"notify\" from=\"vyn\">Your VYN endpoint has gone 5 minutes"))
        << spooled[0].second;
    EXPECT_EQ(lines, std::vector<std::string>{"ATTACH_NOTICE:a1: away notice spooled"});
    EXPECT_EQ(attach_away_text.size(), 434u);
    EXPECT_EQ(attach_return_text.size(), 139u);

    observer.tick({{"a1", viewers_on({"A"})}}, 1'000'000);
    ASSERT_EQ(spooled.size(), 2u);
    EXPECT_EQ(lines.back(), "ATTACH_NOTICE:a1: return notice spooled");
    EXPECT_NE(spooled[1].second.find("Someone has attached to your VYN endpoint again."), std::string::npos);

    // Leaving again starts a new spell.
    observer.tick(alone, 1'100'000);
    observer.tick(alone, 1'399'999);
    EXPECT_EQ(spooled.size(), 2u);
    observer.tick(alone, 1'400'000);
    EXPECT_EQ(spooled.size(), 3u);
}

TEST_F(Observer, AnEndpointThatLeavesTheSnapshotStartsOverAndFailuresAreNotRetried) {
    const AttachSnapshot alone{{"a1", AttachState{}}};
    observer.tick(alone, 0);
    observer.tick(alone, 300'000);
    observer.tick({}, 310'000);  // gone: no return notice, its row dropped
    observer.tick(alone, 320'000);
    observer.tick(alone, 600'000);
    EXPECT_EQ(spooled.size(), 1u);

    spool_fails = true;
    observer.tick(alone, 620'000);
    observer.tick(alone, 700'000);
    EXPECT_EQ(spooled.size(), 1u);
    EXPECT_EQ(lines.back(), "ATTACH_NOTICE_FAIL:a1: away notice not spooled (disk full)");
    observer.tick(alone, 900'000);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), lines.back()), 1);
}

TEST_F(Observer, LinkedShellsHearOfEachChange) {
    shells[{"a1", "s-0"}] = "tok1";
    observer.tick({{"a1", viewers_on({"A"})}}, 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (ShellAttachEvent{"a1", "s-0", "tok1", viewers_on({"A"}), std::nullopt}));

    observer.tick({{"a1", viewers_on({"A"})}}, 1);  // no change, nothing sent
    EXPECT_EQ(events.size(), 1u);
    observer.tick({{"a1", viewers_on({"B"})}}, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].changed_by, std::nullopt);
    observer.tick({{"a1", controlled_from("C", {"B"})}}, 3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].changed_by, "C");

    // A new token, or a shell back from offline, is announced afresh.
    shells[{"a1", "s-0"}] = "tok2";
    observer.tick({{"a1", controlled_from("C", {"B"})}}, 4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].token, "tok2");
    shells.clear();
    observer.tick({{"a1", controlled_from("C", {"B"})}}, 5);
    shells[{"a1", "s-0"}] = "tok2";
    observer.tick({{"a1", controlled_from("C", {"B"})}}, 6);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[4].changed_by, std::nullopt);
}

TEST(AttachObserverLoop, APokeRunsATickWithinATurn) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto counted = std::make_shared<std::atomic<int>>(0);
    auto& ticks = *counted;
    (void)attach_observer_take_poke();
    ASSERT_TRUE(attach_observer_start(
        stop,
        [counted] {
            ++*counted;
            return AttachSnapshot{};
        },
        AttachObserverHooks{}));
    const auto waited = [&](int n, std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (ticks.load() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ticks.load() >= n;
    };
    ASSERT_TRUE(waited(1, std::chrono::seconds(5)));  // the first turn ticks
    attach_observer_poke();
    // Well before the 2 s period: the poke's tick. Generous on a loaded machine.
    EXPECT_TRUE(waited(2, std::chrono::milliseconds(1500)));
    // A burst of pokes within one interval is one tick more (two when the
    // burst straddles an interval's end), not one per poke.
    const int before = ticks.load();
    for (int i = 0; i < 40; ++i) {
        attach_observer_poke();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(waited(before + 1, std::chrono::milliseconds(1500)));
    std::this_thread::sleep_for(attach_poke_interval * 2);
    EXPECT_LE(ticks.load() - before, 3);
    stop->store(true);
    attach_observer_poke();  // the loop reads its flag when it wakes
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

}  // namespace
}  // namespace vyn::broker::attach_observer_test
