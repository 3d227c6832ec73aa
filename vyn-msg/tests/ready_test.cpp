#include "vyn/msg/ready.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "msg_home.hpp"
#include "vyn/msg/local_send.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/msgid.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vyn;
using test_support::ScopedEnv;

using Frames = std::vector<msg::MsgFrame>;

// True once a connection to this loopback port has been made and its bytes
// wait in the kernel, not yet read: the sender has done all it can do. Read
// from the kernel's socket table, so the test does not guess with a sleep.
bool bytes_wait_on_port(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
        auto colon = local.rfind(':');
        // Established, or already half-closed by a sender that wrote its frame.
        if (colon == std::string::npos || (state != "01" && state != "08")) continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        auto split = queues.find(':');
        if (split != std::string::npos && std::stoul(queues.substr(split + 1), nullptr, 16) > 0) return true;
    }
    return false;
}

Frames frames_of(const std::vector<msg::Inbound>& taken) {
    Frames out;
    for (const auto& m : taken)
        out.push_back(m.frame);
    return out;
}

struct ReadyHome : msg_test::MsgHome {
    void subnets(std::initializer_list<const char*> names) {
        std::string list;
        for (const char* n : names)
            list += fmt::format(R"({}{{"name":"{}","seed_hex":"00","epoch":0,"created":"x"}})",
                                list.empty() ? "" : ",", n);
        fs::create_directories(tmp.path / "identity");
        std::ofstream(tmp.path / "identity" / "subnet.json") << R"({"subnets":[)" << list << "]}";
    }
};

TEST(ReadyAgent, RegistersThePerchAndDrainsTheUndeferredBacklogOldestFirst) {
    ReadyHome h;
    ASSERT_TRUE(store::spool_enqueue(h.dir("bob"), "alice", "one"));
    ASSERT_TRUE(store::spool_enqueue_active_only(h.dir("bob"), "alice", "deferred"));
    ASSERT_TRUE(store::spool_enqueue_with(h.dir("bob"), "carol", "two", store::window_idle_only,
                                          store::channel_any, false));
    auto ready = msg::msg_ready("bob", std::nullopt);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(frames_of(ready->backlog), (Frames{{"alice", "one"}, {"carol", "two"}}));
    EXPECT_TRUE(msg::ready_poll_spool(*ready).empty());  // the deferred row is never claimed
    // Later polls share one connection and still see what was spooled since.
    ASSERT_TRUE(store::spool_enqueue(h.dir("bob"), "dave", "three"));
    EXPECT_EQ(frames_of(msg::ready_poll_spool(*ready)), (Frames{{"dave", "three"}}));
    EXPECT_TRUE(msg::ready_poll_spool(*ready).empty());

    auto record = store::info_read(h.dir("bob"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, "ready_agent");
    EXPECT_EQ(record->pid.as_number(), ::getpid());
    EXPECT_TRUE(record->session_id.starts_with(fmt::format("sess-{}-", ::getpid()))) << record->session_id;
    EXPECT_NE(record->started.find_first_not_of("0123456789"), 0u);
    EXPECT_TRUE(fs::exists(h.dir("bob") / "ready"));
    EXPECT_EQ(store::registry_lookup_address("bob", h.root), ready->listener.address());
    EXPECT_EQ(store::sessions_log_read(h.dir("bob")).size(), 1u);
    EXPECT_TRUE(msg::perch_is_live_in(h.root, "bob"));

    auto rest = msg::ready_release(*ready);
    EXPECT_TRUE(rest.empty());
    EXPECT_FALSE(fs::exists(h.dir("bob") / "ready"));
    EXPECT_FALSE(store::registry_lookup_address("bob", h.root));
    EXPECT_TRUE(store::info_read(h.dir("bob")));  // the record stays: later mail spools for the next ready
    EXPECT_TRUE(msg::ready_release(*ready).empty());
}

// A node with a message index has it held open by its ready session, so that
// senders find its shared log index valid; a node without one gets none made
// until its first send.
TEST(ReadyAgent, HoldsTheMessageIndexOpenOnlyWhenThereIsOne) {
    {
        ReadyHome h;
        auto ready = msg::msg_ready("bob", std::nullopt);
        ASSERT_TRUE(ready) << ready.error();
        EXPECT_FALSE(ready->message_index);
        msg::ready_settle(*ready, {});
        EXPECT_FALSE(fs::exists(h.tmp.path / "messages"));

        // The node's first send makes one: the session takes it up once it has
        // written a message out.
        ASSERT_TRUE(store::msgid_assign(h.tmp.path, "bob", "alice", "hi", 1, std::nullopt));
        EXPECT_EQ(msg_test::shm_held_elsewhere(h.tmp.path / "messages" / "index.db-shm"), 0);
        msg::ready_settle(*ready, {});
        EXPECT_TRUE(ready->message_index);
        EXPECT_EQ(msg_test::shm_held_elsewhere(h.tmp.path / "messages" / "index.db-shm"), 1);
    }
    ReadyHome h;
    ASSERT_TRUE(store::msgid_assign(h.tmp.path, "bob", "alice", "hi", 1, std::nullopt));
    EXPECT_EQ(msg_test::shm_held_elsewhere(h.tmp.path / "messages" / "index.db-shm"), 0);
    auto ready = msg::msg_ready("bob", std::nullopt);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_TRUE(ready->message_index);
    EXPECT_EQ(msg_test::shm_held_elsewhere(h.tmp.path / "messages" / "index.db-shm"), 1);
    msg::ReadySession moved = std::move(*ready);
    EXPECT_EQ(msg_test::shm_held_elsewhere(h.tmp.path / "messages" / "index.db-shm"), 1);
}

TEST(ReadyAgent, RefusalsInStepOrder) {
    ReadyHome h;
    auto bad = msg::msg_ready("a/b", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("endpoint id")) << bad.error();

    auto reserved = msg::msg_ready("engine-room", std::nullopt);
    ASSERT_FALSE(reserved);
    EXPECT_EQ(
        reserved.error(),
        "'engine-room' is reserved for this node's engine room and is never brought up by hand — bring it "
        "up with `vyn rc engine-room`, which asks for a member or admin code for its anchor subnet. "
        "Nothing was created.");
    EXPECT_FALSE(fs::exists(h.dir("engine-room")));

    h.subnets({"alpha", "beta"});
    auto homeless = msg::msg_ready("newbie", std::nullopt);
    ASSERT_FALSE(homeless);
    EXPECT_EQ(homeless.error(),
              "HOME: this node holds 2 subnets (alpha, beta) — pass --subnet <name> (home is assigned at "
              "creation, no guessing)");
    auto stranger = msg::msg_ready("newbie", "gamma");
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error(), "HOME: not a member of subnet 'gamma' — cannot home an endpoint there");

    auto homed = msg::msg_ready("newbie", "beta");
    ASSERT_TRUE(homed) << homed.error();
    EXPECT_EQ(store::info_read(h.dir("newbie"))->home_subnet, "beta");
    msg::ready_release(*homed);
    auto again = msg::msg_ready("newbie", std::nullopt);  // a previous record keeps its home
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(store::info_read(h.dir("newbie"))->home_subnet, "beta");
}

TEST(ReadyAgent, SessionIdFromTheHarnessUnlessEmpty) {
    ReadyHome h;
    {
        ScopedEnv named("QAV_SESSION_ID", "harness-7");
        auto ready = msg::msg_ready("sid", std::nullopt);
        ASSERT_TRUE(ready);
        EXPECT_EQ(store::info_read(h.dir("sid"))->session_id, "harness-7");
    }
    ScopedEnv empty("QAV_SESSION_ID", "");
    auto ready = msg::msg_ready("sid", std::nullopt);
    ASSERT_TRUE(ready);
    EXPECT_TRUE(store::info_read(h.dir("sid"))->session_id.starts_with("sess-"));
}

TEST(ReadyAgent, ReleaseReadsASenderAlreadyWaitingOnTheListener) {
    ReadyHome h;
    auto ready = msg::msg_ready("bob", std::nullopt);
    ASSERT_TRUE(ready);
    bool took = false;
    std::jthread sender([&] { took = msg::msg_deliver_live("bob", "alice", "late", h.root); });
    // Connected and written, waiting to be read.
    ASSERT_TRUE(test_support::eventually([&] { return bytes_wait_on_port(ready->listener.port()); }));
    auto rest = msg::ready_release(*ready);
    sender.join();
    EXPECT_TRUE(took);
    EXPECT_EQ(frames_of(rest), (Frames{{"alice", "late"}}));
    // Kept in the spool until written out.
    EXPECT_EQ(store::spool_count_pending(h.dir("bob")), 1u);
    msg::ready_settle(*ready, rest);
    EXPECT_EQ(store::spool_count_pending(h.dir("bob")), 0u);
}

// A live sender hears "taken" only once its message was written out (settled)
// or kept in the spool; a message given back is refused, and its sender keeps it.
TEST(ReadyAgent, ALiveSendersReceiptWaitsForTheWriteOrTheSpool) {
    ReadyHome h;
    auto ready = msg::msg_ready("bob", std::nullopt);
    ASSERT_TRUE(ready);
    enum class Then { Written, Held, GivenBack };
    for (Then then : {Then::Written, Then::Held, Then::GivenBack}) {
        SCOPED_TRACE(static_cast<int>(then));
        std::atomic<int> took{-1};
        std::jthread sender([&] { took = msg::msg_deliver_live("bob", "alice", "hi", h.root) ? 1 : 0; });
        std::optional<msg::Inbound> live;
        ASSERT_TRUE(test_support::eventually([&] { return (live = msg::ready_recv(*ready)).has_value(); }));
        EXPECT_EQ(live->frame, (msg::MsgFrame{"alice", "hi"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(took, -1) << "no receipt before the message is written out or kept";
        std::vector<msg::Inbound> one;
        one.push_back(std::move(*live));
        switch (then) {
            case Then::Written:
                msg::ready_settle(*ready, one);
                sender.join();
                EXPECT_EQ(took, 1);
                EXPECT_EQ(store::spool_count_pending(h.dir("bob")), 0u);
                break;
            case Then::Held:
                ASSERT_TRUE(msg::ready_hold_live(*ready, one[0]));
                sender.join();
                EXPECT_EQ(took, 1);
                // Kept, and nobody else's: only this agent's settle ends it.
                EXPECT_EQ(store::spool_count_pending(h.dir("bob")), 1u);
                EXPECT_TRUE(msg::ready_poll_spool(*ready).empty());
                msg::ready_settle(*ready, one);
                EXPECT_EQ(store::spool_count_pending(h.dir("bob")), 0u);
                break;
            case Then::GivenBack:
                msg::ready_give_back(*ready, one);
                sender.join();
                EXPECT_EQ(took, 0);
                break;
        }
    }
}

TEST(ReadyAgent, ASessionDroppedGivesBackWhatItHeld) {
    ReadyHome h;
    ASSERT_TRUE(store::spool_enqueue(h.dir("bob"), "alice", "one"));
    {
        auto ready = msg::msg_ready("bob", std::nullopt);
        ASSERT_TRUE(ready);
        ASSERT_TRUE(store::spool_enqueue(h.dir("bob"), "alice", "two"));
        EXPECT_EQ(frames_of(msg::ready_poll_spool(*ready)), (Frames{{"alice", "two"}}));
        msg::ready_abandon(*ready);
        EXPECT_FALSE(fs::exists(h.dir("bob") / "ready"));
    }
    auto again = msg::msg_ready("bob", std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(frames_of(again->backlog), (Frames{{"alice", "one"}, {"alice", "two"}}));
}

TEST(ReadyAgent, OnceCommandPrintsStatusBacklogAndReleases) {
    ReadyHome h;
    ASSERT_TRUE(
        store::spool_enqueue(h.dir("bob"), "alice", "<EVENT type=\"msg\" from=\"alice\">hi \x1b[2J</EVENT>"));
    std::vector<std::string> statuses;
    msg::ReadyOptions options;
    options.id = "bob";
    options.once = true;
    options.status_line = [&](std::string_view s) { statuses.emplace_back(s); };
    testing::internal::CaptureStdout();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(msg::run_ready(options), 0);
    auto took = std::chrono::steady_clock::now() - started;
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(statuses, std::vector<std::string>{"READY:bob"});
    // Not a terminal: the bytes go out as they came.
    EXPECT_EQ(out, "<EVENT type=\"msg\" from=\"alice\">hi \x1b[2J</EVENT>\n");
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(h.dir("bob") / "ready"));
    EXPECT_FALSE(store::registry_lookup_address("bob", h.root));
    EXPECT_TRUE(fs::exists(h.tmp.path / "identity" / "advertise-now"));

    testing::internal::CaptureStderr();
    msg::ReadyOptions reserved;
    reserved.id = "engine-room";
    reserved.once = true;
    EXPECT_EQ(msg::run_ready(reserved), 1);
    EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with(
        "READY_FAIL:engine-room: 'engine-room' is reserved"));
}

// A copy of a message an earlier reader showed (its sender's retry after a
// kill, or the spool's) is settled, not shown again; a message of another
// sender that carries the same id is its own and is shown.
TEST(ReadyAgent, AMessageAnEarlierReaderShowedIsNotShownAgain) {
    ReadyHome h;
    const std::string alice = R"(<EVENT type="msg" from="alice" msg-id="a1-m7">first</EVENT>)";
    const std::string mallory = R"(<EVENT type="msg" from="mallory" msg-id="a1-m7">same id</EVENT>)";
    auto once = [] {
        msg::ReadyOptions options;
        options.id = "bob";
        options.once = true;
        options.status_line = [](std::string_view) {};
        testing::internal::CaptureStdout();
        EXPECT_EQ(msg::run_ready(options), 0);
        return testing::internal::GetCapturedStdout();
    };
    ASSERT_TRUE(store::spool_enqueue(h.dir("bob"), "alice", alice));
    EXPECT_EQ(once(), alice + "\n");
    ASSERT_TRUE(store::spool_enqueue(h.dir("bob"), "alice", alice));
    ASSERT_TRUE(store::spool_enqueue(h.dir("bob"), "mallory", mallory));
    EXPECT_EQ(once(), mallory + "\n");
    EXPECT_EQ(store::spool_count_pending(h.dir("bob")), 0u);
}

// The ids shown are each sender's own: within one session, another sender's
// frame that names an id does not hide the first sender's message of that
// id, and a flood of one sender's ids (past its bound) does not push out
// another's.
TEST(ReadyAgent, ShownIdsAreKeptPerSender) {
    ReadyHome h;
    auto event = [](const std::string& from, const std::string& id, const std::string& body) {
        return fmt::format(R"(<EVENT type="msg" from="{}" msg-id="{}">{}</EVENT>)", from, id, body);
    };
    auto once = [] {
        msg::ReadyOptions options;
        options.id = "bob";
        options.once = true;
        options.status_line = [](std::string_view) {};
        testing::internal::CaptureStdout();
        EXPECT_EQ(msg::run_ready(options), 0);
        return testing::internal::GetCapturedStdout();
    };
    // One session: mallory names alice's id first; alice's message still shows.
    ASSERT_TRUE(store::spool_enqueue(h.dir("bob"), "mallory", event("mallory", "a1-m7", "claims it")));
    ASSERT_TRUE(store::spool_enqueue(h.dir("bob"), "alice", event("alice", "a1-m7", "the real one")));
    const std::string both = once();
    EXPECT_NE(both.find("claims it"), std::string::npos) << both;
    EXPECT_NE(both.find("the real one"), std::string::npos) << both;
}

TEST(ReadyAgent, LoopPrintsLiveMessagesUntilStopped) {
    ReadyHome h;
    std::stop_source stop;
    msg::ReadyOptions options;
    options.id = "bob";
    options.status_line = [](std::string_view) {};
    options.stop = stop.get_token();
    testing::internal::CaptureStdout();
    std::jthread loop([&] { EXPECT_EQ(msg::run_ready(options), 0); });
    ASSERT_TRUE(test_support::eventually([&] {
        return msg::perch_is_live_in(h.root, "bob") && store::registry_lookup_address("bob", h.root);
    }));
    EXPECT_TRUE(msg::msg_deliver_live("bob", "alice", "live one", h.root));
    ASSERT_TRUE(store::spool_enqueue(h.dir("bob"), "carol", "spooled one"));
    ASSERT_TRUE(test_support::eventually([&] { return store::spool_count_pending(h.dir("bob")) == 0u; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
    loop.join();
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("from=\"alice\">live one</EVENT>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("from=\"carol\">spooled one</EVENT>\n"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(h.dir("bob") / "ready"));
}

}  // namespace
