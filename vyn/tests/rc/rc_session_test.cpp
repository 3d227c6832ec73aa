// The reconnecting rc session on scripted attachments and a clock of its own:
// which ends reconnect, the countdown and its log, a detach during it, the
// lost session, and the texts the command prints at the end.
#include <gtest/gtest.h>

#include "rc_fakes.hpp"
#include "vyn/cli/rc/rc_session.hpp"

namespace vyn::cli::rc {
namespace {

using namespace std::chrono_literals;
using K = RcEnd::Kind;
namespace at = net::attach;

RcAttachment attachment_of(std::unique_ptr<test::FakeLink> link, std::optional<std::string> remote = {}) {
    RcAttachment a;
    a.link = std::move(link);
    a.remote = std::move(remote);
    a.op_counter = std::make_shared<std::atomic<std::uint64_t>>(1);
    return a;
}

struct SessionRig {
    test::MemConsole console;
    RcLoopState state = rc_loop_state_new(AttachIntent::Control);
    std::shared_ptr<MouseModes> modes = std::make_shared<MouseModes>();
    std::pair<InputSender, InputReceiver> input = term::make_channel<InputItem>();
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
    std::vector<std::string> log;
    int negotiations = 0;
    bool daemon_alive = false;
    // What each reconnect attempt gets: an attachment, or (empty) a failure.
    std::function<NegotiateResult(int attempt)> negotiate = [](int) {
        return NegotiateResult(std::unexpected(NegotiateFailure{NegotiateFailure::Kind::DaemonDown, {}}));
    };

    RcSessionEnv env() {
        RcSessionEnv e;
        e.negotiate = [this](std::string_view target, AttachIntent) {
            EXPECT_EQ(target, "alice");
            return negotiate(++negotiations);
        };
        e.daemon_alive = [this] { return daemon_alive; };
        e.sleep = [this](std::chrono::milliseconds d) { clock += d; };
        e.now = [this] { return clock; };
        e.reconnect_log = [this](std::string_view line) { log.emplace_back(line); };
        return e;
    }
    std::expected<RcEnd, std::string> run(RcAttachment first, bool viewer = false) {
        return rc_session(RcSessionInputs{"alice", viewer ? AttachIntent::Viewer : AttachIntent::Control, viewer,
                                          std::move(first), &input.second, modes, console, state},
                          env());
    }
};

std::unique_ptr<test::FakeLink> link_ending(std::vector<std::expected<wire::InboundMsg, wire::IoError>> events) {
    auto link = std::make_unique<test::FakeLink>();
    for (auto& e : events)
        link->events.push_back(std::move(e));
    return link;
}

TEST(RcSession, ADroppedDaemonThatNeverComesBackIsLost) {
    SessionRig rig;
    auto ended = rig.run(attachment_of(link_ending({std::unexpected(wire::IoError::unexpected_eof())})));
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->kind, K::Lost);
    EXPECT_EQ(ended->reason, "the daemon connection dropped");
    EXPECT_TRUE(ended->daemon_down);
    // One attempt a second for 30 s, the countdown from 30 down to 1.
    ASSERT_EQ(rig.log.size(), 30u);
    EXPECT_EQ(rig.log.front(), "RC_RECONNECT_ATTEMPT endpoint=alice target=local daemon attempt=1 elapsed_ms=0");
    EXPECT_EQ(rig.log.back(), "RC_RECONNECT_ATTEMPT endpoint=alice target=local daemon attempt=30 elapsed_ms=29000");
    EXPECT_NE(rig.console.screen.find("\x1b[2J\x1b[H\x1b[12;24HReconnecting to local daemon\u2026 30s"),
              std::string::npos);
    EXPECT_NE(rig.console.screen.find("daemon\u2026 1s"), std::string::npos);
    EXPECT_EQ(rig.console.screen.find("daemon\u2026 0s"), std::string::npos);
    EXPECT_EQ(rc_end_text(*ended, "alice"),
              "\r\n[session 'alice' lost \u2014 the vyn daemon is down and didn't come back within 30s. rc won't "
              "auto-start it. Bring it back with `vyn node start`, then `vyn rc alice`]");

    // With the daemon answering again (only the session is gone), the reason is named instead.
    SessionRig up;
    up.daemon_alive = true;
    auto severed = up.run(attachment_of(link_ending({test::stream_data({test::output(0, "x")}),
                                                     wire::InboundMsg{wire::NetStreamEof{test::fake_stream, 0}}})));
    ASSERT_TRUE(severed);
    EXPECT_FALSE(severed->daemon_down);
    EXPECT_EQ(rc_end_text(*severed, "alice"),
              "\r\n[the connection was severed and reconnecting to 'alice' didn't succeed within 30s \u2014 the session "
              "may still be running. Try `vyn rc alice` again once the node/daemon is back]");
}

TEST(RcSession, AReconnectNamesTheRemoteAndCarriesOnOnTheNewAttachment) {
    SessionRig rig;
    rig.console.console_size = std::nullopt;  // centred in 80 by 24
    std::vector<std::string> second_sent;
    rig.negotiate = [&](int attempt) -> NegotiateResult {
        if (attempt < 3) return std::unexpected(NegotiateFailure{NegotiateFailure::Kind::Notice, "not yet"});
        auto link = link_ending({test::stream_data({test::output(0, "again"), at::Exit{0}})});
        link->on_sent = [&](const std::string& line) { second_sent.push_back(line); };
        return attachment_of(std::move(link), "box-b");
    };
    auto ended = rig.run(attachment_of(link_ending({std::unexpected(wire::IoError::broken_pipe("gone"))}), "box-b"));
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->kind, K::Exited);
    EXPECT_EQ(ended->remote, "box-b");
    EXPECT_EQ(rig.log.size(), 3u);
    EXPECT_EQ(rig.log.back(), "RC_RECONNECT_ATTEMPT endpoint=alice target=box-b attempt=3 elapsed_ms=2000");
    EXPECT_NE(rig.console.screen.find("\x1b[12;28HReconnecting to box-b\u2026 28s"), std::string::npos);
    EXPECT_NE(rig.console.screen.find("again"), std::string::npos);
    // Without a console size no resize goes; the loop's own step sends none either.
    EXPECT_TRUE(second_sent.empty());
    EXPECT_EQ(rig.negotiations, 3);
}

TEST(RcSession, ADetachDuringTheCountdownEndsItDetached) {
    SessionRig rig;
    rig.negotiate = [&](int attempt) -> NegotiateResult {
        if (attempt == 2) {
            rig.input.first.send(InputItem::of("lost keys"));
            rig.input.first.send(InputItem::detach_signal());
        }
        return std::unexpected(NegotiateFailure{NegotiateFailure::Kind::DaemonDown, {}});
    };
    auto ended = rig.run(attachment_of(link_ending({std::unexpected(wire::IoError::unexpected_eof())})));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, K::Detached);
    EXPECT_EQ(rig.log.size(), 3u);
    EXPECT_EQ(rc_end_text(*ended, "alice"), "\r\n[detached \u2014 'alice' still running]");
}

TEST(RcSession, OnlyAControllerSendsItsSizeBeforeEachRun) {
    for (bool viewer : {false, true}) {
        SessionRig rig;
        auto link = link_ending({test::stream_data({at::Exit{0}})});
        std::vector<std::string> sent;
        link->on_sent = [&](const std::string& line) { sent.push_back(line); };
        ASSERT_TRUE(rig.run(attachment_of(std::move(link)), viewer));
        const std::vector<std::string> want =
            viewer ? std::vector<std::string>{} : std::vector<std::string>{"resize 80x24", "resize 80x24"};
        EXPECT_EQ(sent, want);
    }
}

TEST(RcSession, EndTexts) {
    auto of = [](K kind) { return RcEnd::of(kind); };
    auto exited = of(K::Exited);
    exited.code = -2;
    auto displaced = of(K::Displaced);
    displaced.by = "node-b";
    auto remote = of(K::NoLiveSession);
    remote.remote = "box-b";
    EXPECT_EQ(rc_end_text(exited, "a"), "\r\n[session 'a' ended (-2)]");
    EXPECT_EQ(rc_end_text(of(K::Exited), "a"), "\r\n[session 'a' ended (?)]");
    EXPECT_EQ(rc_end_text(displaced, "a"), "\r\n[displaced \u2014 'a' was taken over by node-b]");
    EXPECT_EQ(rc_end_text(of(K::Silent), "a"),
              "\r\n[no output from 'a' \u2014 the session may be dead or wedged. Detached. Try `vyn endpoint list` for "
              "its state, or `vyn go a` to get back to it]");
    EXPECT_EQ(rc_end_text(remote, "a@b"),
              "\r\n[no live session for 'a@b' on box-b \u2014 it may have ended, or the registry row is stale]");
    EXPECT_EQ(rc_end_text(of(K::NoLiveSession), "a"), "\r\n[no live session for 'a']");
}

TEST(RcSession, TheCountdownScreen) {
    EXPECT_EQ(rc_reconnect_secs_left(0ms), 30u);
    EXPECT_EQ(rc_reconnect_secs_left(1ms), 30u);
    EXPECT_EQ(rc_reconnect_secs_left(29'001ms), 1u);
    EXPECT_EQ(rc_reconnect_secs_left(30'000ms), 0u);
    EXPECT_EQ(rc_reconnect_screen(1, 10, "local daemon", 5), "\x1b[2J\x1b[H\x1b[1;1HReconnecting to local daemon\u2026 5s");
}

}  // namespace
}  // namespace vyn::cli::rc
