// The rc interactive loop against a scripted attach stream and an in-memory
// console: output order, the ends of a run, input and resizes, sizes and
// notices, input-path answers, the stale-client notice and the seal ceremony.
#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

#include "rc_fakes.hpp"
#include "vyn/cli/authseam/authenticator.hpp"

namespace vyn::cli::rc {
namespace {

using namespace std::chrono_literals;
using test::output;
using test::stream_data;
using ::testing::HasSubstr;
using K = RcEnd::Kind;
namespace at = net::attach;

// Runs rc_interactive_loop without a broker or a terminal. LoopRig joins a scripted link that
// hands out queued events and lists what is sent, a console that collects the screen text, and a
// channel for typed items. A test queues events, uses link.before_event to type or push more at a
// chosen turn, runs the loop, then compares the end, the screen and the sends. Turns are counted
// from 0 and go on when no event is queued, so an added event or turn shifts the numbers in the
// hooks. FakeAuthenticator supplies keys and signatures for the seal ceremony.
class FakeAuthenticator final : public authseam::SealAuthenticator {
  public:
    bool can_sign = true;
    bool can_create = true;
    std::vector<std::string> signed_payloads;
    std::expected<std::string, std::string> probe() override { return std::string("fake"); }
    std::expected<authseam::HelloPublicKey, std::string> get_or_create_key() override {
        if (!can_create) return std::unexpected(std::string("SEAL_AUTHENTICATOR_UNAVAILABLE: no key surface"));
        return authseam::HelloPublicKey{"ab12", "hello-kcm-rs256"};
    }
    std::expected<std::string, std::string> sign(std::string_view message) override {
        // Noted before the answer is chosen, so a test also sees the requests that were declined.
        signed_payloads.emplace_back(message);
        if (!can_sign) return std::unexpected(std::string("declined"));
        // Two raw bytes; the link's list shows them in hex as sig=01fe.
        return std::string("\x01\xfe");
    }
};

struct LoopRig {
    test::FakeLink link;
    test::MemConsole console;
    // The first input record carries #100 and each further one the next number, so the sends show
    // which items used one up.
    std::atomic<std::uint64_t> ops{100};
    std::shared_ptr<MouseModes> modes = std::make_shared<MouseModes>();
    std::shared_ptr<FakeAuthenticator> auth = std::make_shared<FakeAuthenticator>();
    RcLoopState state = rc_loop_state_new(AttachIntent::Control);
    // The first half is the sender that tests type into, the second the receiver that the loop
    // reads. Destroying or releasing the sender ends the input, which the loop treats as a detach.
    std::pair<InputSender, InputReceiver> input = term::make_channel<InputItem>();

    LoopRig() {
        state.authenticator = auth;
        // The name a ceremony's fido2_node has to equal before the authenticator is asked to sign.
        state.local_node_short = [] { return std::optional<std::string>("abcdef01"); };
    }
    // All records of one call travel in a single message and are handled as one event; separate
    // calls make separate events.
    void push(std::vector<at::AttachRecord> records) { link.events.emplace_back(stream_data(records)); }
    void push(wire::InboundMsg msg) { link.events.emplace_back(std::move(msg)); }
    void type(std::string bytes) { input.first.send(InputItem::of(std::move(bytes))); }
    // Items typed just before the `n`th event is taken.
    void type_at(std::size_t n, std::vector<InputItem> items) {
        // The hook already set is kept and called first, so several type_at calls add up. A test
        // that assigns before_event afterwards has to capture and call the earlier hook itself, or
        // those items are never typed.
        auto previous = link.before_event;
        link.before_event = [this, n, items, previous](std::size_t taken) {
            if (previous) previous(taken);
            if (taken == n)
                for (const auto& item : items) input.first.send(item);
        };
    }
    // The defaults make a controller on the local node. Passing a remote name makes it a remote
    // one, which matters for input paths.
    std::expected<RcEnd, std::string> run(bool controlling = true, std::optional<std::string> remote = {}) {
        return rc_interactive_loop(
            RcLoopInputs{link, ops, &input.second, console, controlling, "alice", std::move(remote), modes, state});
    }
};

at::SealCeremony ceremony(std::uint64_t id) {
    at::SealCeremony c;
    c.ceremony_id = id;
    // The overlay is drawn around this text, so the tests pass the same "ship it" to
    // seal_overlay_clear to work out the bytes expected when it closes.
    c.content_b64 = proto::b64_encode("ship it");
    c.subnet = "lab";
    return c;
}

TEST(RcLoop, OutputInSequenceOrderUntilTheExit) {
    LoopRig rig;
    // Sequence numbers 1 and 0 come a second time and are dropped. 5 is accepted although 2 to 4
    // never came, and after it 4 counts as stale.
    rig.push({output(0, "a"), output(1, "b"), output(1, "b-again"), output(0, "a-again"), output(5, "\x1b[?1000;1006h"),
              output(4, "stale")});
    // The exit ends the run in the middle of the batch, so the output behind it is not written.
    rig.push({output(6, "c"), at::Exit{3}, output(7, "after-exit")});
    auto ended = rig.run();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->kind, K::Exited);
    EXPECT_EQ(ended->code, 3);
    EXPECT_EQ(rig.console.screen, "ab\x1b[?1000;1006hc");
    // The loop reads the modes out of the output as it passes: one sequence, ?1000;1006h, sets
    // both flags.
    EXPECT_TRUE(rig.modes->tracking && rig.modes->sgr);
    // One resize on the first turn; the size did not change after.
    EXPECT_EQ(rig.link.sent, std::vector<std::string>{"resize 80x24"});
}

TEST(RcLoop, HowARunEnds) {
    struct Case {
        std::string name;
        std::vector<std::expected<wire::InboundMsg, wire::IoError>> events;
        // An expected error is compared as a prefix only, so "decode output: " leaves the
        // decoder's own wording open.
        std::expected<RcEnd, std::string> end;
    };
    const auto eof = wire::InboundMsg{wire::NetStreamEof{test::fake_stream, 0}};
    const auto other_eof = wire::InboundMsg{wire::NetStreamEof{99, 0}};
    // The same end of stream means NoLiveSession before any output and Severed after it, and
    // output on stream 99 does not count as output. A lost connection is a normal end of the run,
    // while a gap in the stream or a broker error is returned as an error.
    const std::vector<Case> cases{
        {"eof before output", {eof}, RcEnd::of(K::NoLiveSession)},
        {"other streams pass", {stream_data({output(0, "x")}, 99), other_eof, eof}, RcEnd::of(K::NoLiveSession)},
        {"eof after output", {stream_data({output(0, "x")}), eof}, RcEnd::of(K::Severed)},
        {"connection gone", {std::unexpected(wire::IoError::unexpected_eof())}, RcEnd::of(K::DaemonDropped)},
        {"gap",
         {std::unexpected(wire::IoError::invalid_data("stream 7 gap: got seq 5 want 3"))},
         std::unexpected(std::string("read event: stream 7 gap: got seq 5 want 3"))},
        {"broker error", {wire::InboundMsg{wire::ErrorEvent{"no such stream 7"}}},
         std::unexpected(std::string("no such stream 7"))},
        {"bad output", {stream_data({at::Output{0, "!!"}})}, std::unexpected(std::string("decode output: "))},
        {"displaced", {stream_data({at::Displaced{"node-b"}, at::Exit{0}})}, [] {
             // The end carries the name of the node that took over, and it wins over the exit
             // queued behind it in the same batch.
             auto out = RcEnd::of(K::Displaced);
             out.by = "node-b";
             return out;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig;
        for (const auto& e : c.events)
            rig.link.events.push_back(e);
        auto ended = rig.run();
        if (c.end) {
            ASSERT_TRUE(ended) << ended.error();
            EXPECT_EQ(*ended, *c.end);
        } else {
            ASSERT_FALSE(ended);
            EXPECT_THAT(ended.error(), ::testing::StartsWith(c.end.error()));
        }
    }
}

TEST(RcLoop, SilenceEndsARunOnlyWhenNothingEverArrived) {
    LoopRig rig;
    test::SteppingClock clock{.step = 1s};
    // Passed by reference so that the loop advances the test's own clock and not a copy. Nothing
    // else moves it, so the silence limit is reached without waiting.
    rig.state.now = std::ref(clock);
    auto silent = rig.run();
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->kind, K::Silent);

    LoopRig busy;
    test::SteppingClock later{.step = 1s};
    busy.state.now = std::ref(later);
    // A message for another stream is enough to show that the broker is alive, and from then on
    // silence no longer ends the run.
    busy.push(wire::InboundMsg{wire::NetStreamEof{99, 0}});
    busy.link.before_event = [&](std::size_t taken) {
        // By this turn the stepping clock is far past any wait that ended the first run, so only
        // the end of the stream can finish this one.
        if (taken == 100) busy.push(wire::InboundMsg{wire::NetStreamEof{test::fake_stream, 0}});
    };
    auto quiet = busy.run();
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->kind, K::NoLiveSession);
}

TEST(RcLoop, TypedItemsGoOneRecordEachAndDetachSendsTheFinish) {
    LoopRig rig;
    rig.type("ls");
    rig.type("\r");
    rig.push({output(0, "prompt")});
    // By turn 2 the prompt has been taken and the attach is known to be live, so the finish goes
    // out without a further wait.
    rig.type_at(2, {InputItem::detach_signal()});
    auto ended = rig.run();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, K::Detached);
    EXPECT_EQ(rig.link.sent, (std::vector<std::string>{"resize 80x24", "input ls #100", "input \r #101", "finish"}));
    // Two inputs took two numbers, 100 and 101; the resize and the finish took none.
    EXPECT_EQ(rig.ops.load(), 102u);
}

TEST(RcLoop, APasteGoesInBracketsExactlyWhenTheProgramAskedAndNothingInItEndsThem) {
    LoopRig rig;
    // Says that rc itself switched bracketed paste on at its terminal. Only then does it switch it
    // on again after the program turns it off.
    rig.modes->console_brackets = true;
    // Before any output the program has asked for nothing: the text alone.
    rig.input.first.send(InputItem::pasted("a\x1b[201~\rb"));
    rig.push({output(0, "\x1b[?2004h$ ")});
    // The escape byte is removed from the first paste, so the end marker inside it arrives as the
    // plain text "[201~" and cannot close the brackets early. The second holds nothing but control
    // bytes; it sends no record and uses no number, so the Enter after it gets #102.
    rig.type_at(0, {InputItem::pasted("ls\x1b[201~\r"), InputItem::pasted("\x1b\x03"), InputItem::of("\r")});
    rig.push({output(1, "\r\n\x1b[?2004lrunning")});
    // Typed before the event that switches the mode off but sent after it, so this paste goes
    // without brackets.
    rig.type_at(1, {InputItem::pasted("x\ry")});
    rig.push({at::Exit{0}});
    auto ended = rig.run();
    ASSERT_TRUE(ended) << ended.error();
    // A paste with nothing left of it sends nothing; typed keys go as they are.
    EXPECT_EQ(rig.link.sent, (std::vector<std::string>{"resize 80x24", "input a[201~\rb #100",
                                                       "input \x1b[200~ls[201~\r\x1b[201~ #101",
                                                       "input \r #102", "input x\ry #103"}));
    // The program switching bracketed paste off at rc's terminal is undone
    // there, right after its switch and before the text that came with it.
    EXPECT_EQ(rig.console.screen, "\x1b[?2004h$ \r\n\x1b[?2004l\x1b[?2004hrunning");

    LoopRig plain;
    plain.push({output(0, "\x1b[?2004h\x1b[?2004l")});
    plain.push({at::Exit{0}});
    ASSERT_TRUE(plain.run());
    // A terminal rc did not switch keeps what the program told it.
    EXPECT_EQ(plain.console.screen, "\x1b[?2004h\x1b[?2004l");
}

TEST(RcLoop, AKeyOrTheKeyThreadsEndCutsTheBrokerWaitShort) {
    // The broker says nothing and each wait would last 10 s: a key typed (or
    // the key thread ending) while the loop waits is acted on at once.
    struct Case {
        const char* name;
        std::vector<InputItem> typed;
        bool drop_sender;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"key, then detach", {InputItem::of("k"), InputItem::detach_signal()}, false,
         {"resize 80x24", "input k #100", "finish"}},
        {"key thread ends", {}, true, {"resize 80x24", "finish"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig;
        rig.link.quiet = true;
        rig.push({output(0, "prompt")});
        std::thread typist([&] {
            // After the loop's first wait has begun, so only a wake can end it.
            std::this_thread::sleep_for(100ms);
            for (const auto& item : c.typed) {
                rig.input.first.send(item);
                // The pause lets the loop handle each item in a wait of its own, so the detach has
                // to wake it a second time.
                std::this_thread::sleep_for(50ms);
            }
            // Closes the channel without a detach item; the loop must notice the closing itself,
            // in the middle of its wait.
            if (c.drop_sender) rig.input.first.release();
        });
        auto ended = rig.run();
        // Joined before the first ASSERT: returning from the test with a thread still joinable
        // would terminate the program.
        typist.join();
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->kind, K::Detached);
        EXPECT_EQ(rig.link.sent, c.sent);
        // No wait ran to its full length, which shows that the typing woke the loop and not the
        // timer.
        EXPECT_EQ(rig.link.waits_to_cap, 0u);
    }
}

TEST(RcLoop, KeysReadOnTheLoopsOwnThreadEndTheBrokerWaitAtOnce) {
    // No key thread: the loop reads what is typed itself, and its wait for the
    // broker (10 s each here) ends the moment the input has something. A link
    // that tells the loop its wait ended for the input is taken at its word
    // (the loop reads and forwards the key before the rest of its turn), and
    // a console resized while keys alone end the waits (no echo between them)
    // is still seen.
    struct Case {
        const char* name;
        std::vector<std::string> typed;
        bool close_input;
        // The two lists differ only in order. When the loop looks for itself, it checks the
        // console size before it reads the key; when the link tells it, the key is read and sent
        // first.
        std::vector<std::string> sent;       // the loop looks at the input itself
        std::vector<std::string> sent_told;  // the link tells
    };
    const std::vector<Case> cases = {
        {"key, then the detach prefix",
         {"k", "\x02", "d"},
         false,
         {"resize 80x24", "resize 120x40", "input k #100", "finish"},
         {"resize 80x24", "input k #100", "resize 120x40", "finish"}},
        {"input ends",
         {"ab"},
         true,
         {"resize 80x24", "resize 120x40", "input ab #100", "finish"},
         {"resize 80x24", "input ab #100", "resize 120x40", "finish"}},
    };
    for (const auto& c : cases) {
        for (bool tells : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tells ? ", the link tells" : ", the loop looks"));
            LoopRig rig;
            rig.link.quiet = true;
            rig.link.tells_input = tells;
            rig.push({output(0, "prompt")});
            // The terminal is resized during the wait the first key ends.
            rig.link.before_event = [&](std::size_t taken) {
                if (taken == 1) rig.console.console_size = sys::TermSize{.rows = 40, .cols = 120};
            };
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            // Reads the pipe instead of a terminal. It takes the ctrl-b d prefix for itself, which
            // is why neither byte appears among the sends.
            KeyReader keys(fds[0], /*console=*/false, nullptr, {});
            std::thread typist([&] {
                // After the loop's first wait has begun, so only the input can end it.
                std::this_thread::sleep_for(100ms);
                for (const auto& bytes : c.typed) {
                    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
                    std::this_thread::sleep_for(50ms);
                }
                if (c.close_input) ::close(fds[1]);
            });
            // Called directly, not through rig.run, because the input channel is null here and the
            // key reader is passed in its place.
            auto ended = rc_interactive_loop(RcLoopInputs{rig.link, rig.ops, nullptr, rig.console, true, "alice",
                                                          std::nullopt, rig.modes, rig.state, &keys});
            typist.join();
            // Only when the typist has not closed it already: a second close could hit a
            // descriptor that has since been given to something else.
            if (!c.close_input) ::close(fds[1]);
            ::close(fds[0]);
            ASSERT_TRUE(ended);
            EXPECT_EQ(ended->kind, K::Detached);
            EXPECT_EQ(rig.link.sent, tells ? c.sent_told : c.sent);
            EXPECT_EQ(rig.link.waits_to_cap, 0u);
            // Gone: later typing must not cut short the waits of the leave itself.
            EXPECT_EQ(rig.link.watched, -1);
        }
    }
}

TEST(RcLoop, LeavingBeforeTheAttachIsLiveWaitsForItsFirstOutput) {
    // Typed and gone at once: the finish waits until the host shows it serves the attach.
    LoopRig rig;
    rig.type("echo piped\r");
    rig.input.first.send(InputItem::detach_signal());
    rig.link.before_event = [&](std::size_t taken) {
        if (taken == 3) rig.push({output(0, "prompt")});
        // Arrives after the detach, while the loop is only waiting for the host, so it must not be
        // forwarded.
        if (taken == 4) rig.type("not sent: the person left");
    };
    auto ended = rig.run();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, K::Detached);
    // The input typed before the detach is sent without waiting for the host; only the finish is
    // held back until the prompt has come.
    EXPECT_EQ(rig.link.sent, (std::vector<std::string>{"resize 80x24", "input echo piped\r #100", "finish"}));
    EXPECT_EQ(rig.console.screen, "prompt");

    // A host that never answers is waited for 5 s only.
    LoopRig silent;
    test::SteppingClock clock{.step = 100ms};
    silent.state.now = std::ref(clock);
    silent.type("x");
    silent.input.first.send(InputItem::detach_signal());
    const auto start = clock.at;
    ASSERT_EQ(silent.run()->kind, K::Detached);
    EXPECT_GE(clock.at - start, rc_leave_wait);
    // The clock moves 100 ms at a step and may be read several times in a turn, hence the second
    // of slack above the limit.
    EXPECT_LT(clock.at - start, rc_leave_wait + 1s);
    EXPECT_EQ(silent.link.sent.back(), "finish");
}

TEST(RcLoop, AViewerSendsNoInputNorResizeButStillDetaches) {
    LoopRig rig;
    rig.type("typed by a viewer");
    rig.push({output(0, "x")});
    rig.type_at(1, {InputItem::detach_signal()});
    auto ended = rig.run(/*controlling=*/false);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, K::Detached);
    // The typed text was taken from the channel and dropped. A viewer has no say over the size
    // either, so even the resize of the first turn is absent.
    EXPECT_EQ(rig.link.sent, std::vector<std::string>{"finish"});

    // Input that ended (the key thread is gone) is a detach too.
    LoopRig closed;
    { auto gone = std::move(closed.input.first); }
    auto left = closed.run();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->kind, K::Detached);
    EXPECT_EQ(closed.link.sent.back(), "finish");
}

TEST(RcLoop, ResizesFollowTheConsoleAndSizeRecordsAreNoticedOnce) {
    LoopRig rig;
    // Size holds rows before columns, while the notice prints columns first: {40, 120} reads
    // 120x40. The repeated record prints nothing.
    rig.push({at::Size{40, 120}, at::Size{40, 120}, at::Notice{"hello there"}});
    rig.link.before_event = [&](std::size_t taken) {
        if (taken == 1) rig.console.console_size = sys::TermSize{.rows = 40, .cols = 120};
        // The terminal is 120x40 by now, so 24 by 80 is worth a notice, while 40 by 120 matches
        // the terminal and prints nothing. The exit without a code must come back as nullopt, not
        // as 0.
        if (taken == 3) rig.push({at::Size{24, 80}, at::Size{40, 120}, at::Exit{std::nullopt}});
    };
    auto ended = rig.run();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, std::nullopt);
    EXPECT_EQ(rig.console.screen,
              "\r\n[viewing 120x40 \u2014 your terminal is 80x24]\r\n"
              "\r\n[hello there]\r\n"
              "\r\n[viewing 80x24 \u2014 your terminal is 120x40]\r\n");
    EXPECT_EQ(rig.link.sent, (std::vector<std::string>{"resize 80x24", "resize 120x40"}));
}

TEST(RcLoop, InputPathsAreDeclinedAtOnceOrAnsweredByTheWorker) {
    LoopRig viewer;
    viewer.push({at::InputPaths{wire::InputPathRequest{"r-1", "s", {"/a"}, 0}}, at::Exit{0}});
    ASSERT_TRUE(viewer.run(false, "box-b"));
    EXPECT_EQ(viewer.link.sent, std::vector<std::string>{"paths r-1 INPUT_PATH_VIEWER"});

    LoopRig local;
    local.push({at::InputPaths{wire::InputPathRequest{"r-2", "s", {"/a"}, 0}}, at::Exit{0}});
    ASSERT_TRUE(local.run());
    EXPECT_EQ(local.link.sent.back(), "paths r-2 INPUT_PATH_LOCAL_CONTROLLER");

    // A remote controller queues a job; its reply is sent on a later turn.
    LoopRig remote;
    auto [jobs_in, jobs] = make_bounded_channel<InputPathJob>(8);
    // Hands the loop a sender whose receiver the test keeps, so the test plays the worker and
    // answers the job itself.
    remote.state.input_path_worker = [tx = jobs_in] { return tx; };
    // This makes /a a path that the client has sent; /b was never typed, hence the flags {true,
    // false} in the job.
    remote.type("cat /a");
    remote.push({at::InputPaths{wire::InputPathRequest{"r-3", "s", {"/a", "/b"}, 0}}});
    remote.link.before_event = [&](std::size_t taken) {
        if (taken == 3) remote.push({at::Exit{0}});
        if (taken != 2) return;
        auto job = jobs.try_recv();
        ASSERT_TRUE(job);
        EXPECT_EQ(job->audience, "alice");
        EXPECT_EQ(job->sent, (std::vector<bool>{true, false}));
        // The reply goes back through the channel carried in the job. The loop picks it up on its
        // next turn and sends it on, before the exit of turn 3 ends the run.
        job->reply.send(decline_input_paths(job->request, "worked"));
    };
    ASSERT_TRUE(remote.run(true, "box-b"));
    // The reply holds one result for each path, so the reason appears twice.
    EXPECT_EQ(remote.link.sent.back(), "paths r-3 worked worked");
}

TEST(RcLoop, FailedWritesAndSendsEndTheRunWithTheirStep) {
    LoopRig console;
    console.console.fail_writes = true;
    console.push({output(0, "x")});
    // The text before the colon names the step that failed, so a console failure can be told from
    // a failed send.
    EXPECT_EQ(console.run(), std::unexpected(std::string("write: Broken pipe")));

    LoopRig send;
    send.link.fail_sends = true;
    send.type("x");
    EXPECT_EQ(send.run(), std::unexpected(std::string("send input: Broken pipe")));
}

TEST(RcLoop, AStalePolicyIsNoticedOnceTheProgramAnswered) {
    LoopRig rig;
    // Answers in place of the installed program. 0.70.0 is below the minimum of 0.71.0, so the
    // advice is to update.
    rig.state.policy.run_probe = [](const std::optional<std::filesystem::path>&) {
        return std::optional<std::string>("0.70.0");
    };
    rig.state.policy.read_key = [](const std::optional<std::filesystem::path>&) { return ProbeKey{1, 1}; };
    rig.push({at::ClientPolicy{{AttachClientPolicy{"0.71.0", {"linux"}, {AttachIntent::Control}, "bug"}}}});
    rig.link.before_event = [&](std::size_t) {
        // The probe answers from its own thread, so the turn that shows the notice is not fixed.
        // The exit is queued only once the text is on the screen, and the check for an empty queue
        // keeps it from being queued twice.
        if (rig.console.screen.find("ATTACH_CLIENT_STALE") != std::string::npos && rig.link.events.empty())
            rig.push({at::Exit{0}});
    };
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.console.screen,
              "\r\n[ATTACH_CLIENT_STALE: running rc 0.70.0: bug (fixed in 0.71.0). Update the client on this node, "
              "then detach and reopen it. The endpoint can keep running.]\r\n");
}

TEST(RcLoop, ACeremonyTakesTheKeysUntilItsResult) {
    LoopRig rig;
    auto open = ceremony(9);
    open.offer_enroll = true;
    rig.push({open});
    // The arrow keys start with the escape byte but must neither cancel the ceremony nor enter the
    // code, which is 12 after these items.
    rig.type_at(1, {InputItem::of("\x1b[B"), InputItem::of("\x1b[A"), InputItem::of("1"), InputItem::of("2"),
                    InputItem::of("\r")});
    // Takes the hook that type_at has just set, by value, and calls it first; without that the
    // keys of turn 1 would be lost.
    rig.link.before_event = [&, previous = rig.link.before_event](std::size_t taken) {
        previous(taken);
        // The result for ceremony 8 is not for the open one and is ignored, even though it says
        // admitted. The refusal for 9 leaves the ceremony open for another try.
        if (taken == 2) rig.push({at::SealCeremonyResult{8, "admitted", "another ceremony"},
                                  at::SealCeremonyResult{9, "refused", "wrong code (attempt 1/3)"}});
        if (taken == 3) {
            rig.type("E");
            // The refused code has been emptied: the second submission sends 4, not 124. The E
            // before it fetches the key, which goes out together with the code.
            rig.type("4");
            rig.type("\r");
        }
        if (taken == 4) rig.push({at::SealCeremonyResult{9, "admitted", "seal k3 minted"}, output(0, "after")});
        // The ceremony is over, so keys reach the program again. Their record is #100, which shows
        // that the keys taken by the ceremony used no number.
        if (taken == 5) rig.type("typed again");
        if (taken == 6) rig.push({at::Exit{0}});
    };
    auto ended = rig.run();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(rig.link.sent, (std::vector<std::string>{"resize 80x24", "seal 9 code=12 sig=- enroll=-",
                                                       "seal 9 code=4 sig=- enroll=ab12/hello-kcm-rs256",
                                                       "input typed again #100"}));
    const auto& screen = rig.console.screen;
    EXPECT_THAT(screen, HasSubstr(" seal ceremony \u2014 sealing for subnet 'lab' \u2014 Enter submits, Esc cancels "));
    EXPECT_THAT(screen, HasSubstr(" code: 12\u258c \u00b7 E = enroll authenticator + submit "));
    EXPECT_THAT(screen, HasSubstr("\x1b[5;1H\x1b[2Kwrong code (attempt 1/3)"));
    EXPECT_THAT(screen, HasSubstr("authenticator keypair ready \u2014 enter the TOTP code to enroll and seal."));
    // Admitted: the overlay is cleared and nothing is printed; output flows again.
    EXPECT_THAT(screen, ::testing::EndsWith(seal_overlay_clear("ship it", 24, 80) + "after"));
}

TEST(RcLoop, APasteIntoTheCeremonyIsItsTextWhateverTheProgramAsked) {
    LoopRig rig;
    rig.push({output(0, "\x1b[?2004h")});
    rig.push({ceremony(4)});
    // An octal escape ends after three digits, so this is 12, the escape byte, 34 and Enter. The
    // escape is dropped and does not cancel, the code becomes 1234, and the Enter in the paste
    // submits it. No bracket markers are added although the program asked for them.
    rig.type_at(1, {InputItem::pasted("12\03334\r")});
    rig.link.before_event = [&, previous = rig.link.before_event](std::size_t taken) {
        previous(taken);
        if (taken == 2) rig.push({at::Exit{0}});
    };
    auto ended = rig.run();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(rig.link.sent, (std::vector<std::string>{"resize 80x24", "seal 4 code=1234 sig=- enroll=-"}));
}

TEST(RcLoop, ACeremonyCancelledOrEndedOtherwise) {
    LoopRig cancel;
    cancel.push({ceremony(3)});
    cancel.type_at(1, {InputItem::of("E"), InputItem::of("\x1b")});
    cancel.link.before_event = [&, previous = cancel.link.before_event](std::size_t taken) {
        previous(taken);
        // Esc has already closed the overlay, so this late result prints nothing and the screen
        // still ends with the clearing bytes.
        if (taken == 2) cancel.push({at::SealCeremonyResult{3, "cancelled", "late"}, at::Exit{0}});
    };
    ASSERT_TRUE(cancel.run());
    // Cancelling is sent as a submission with no code, signature or key; the key fetched by the E
    // before it is left out.
    EXPECT_EQ(cancel.link.sent.back(), "seal 3 code=- sig=- enroll=-");
    EXPECT_THAT(cancel.console.screen, ::testing::EndsWith(seal_overlay_clear("ship it", 24, 80)));

    LoopRig timed;
    timed.push({ceremony(4)});
    timed.push({at::SealCeremonyResult{4, "expired", "no code within 120 s"}, output(0, "x"), at::Exit{0}});
    ASSERT_TRUE(timed.run());
    // An outcome other than admitted is printed as a notice after the overlay closes, and output
    // that follows it in the same batch is shown at once.
    EXPECT_THAT(timed.console.screen, HasSubstr("\r\n[seal ceremony expired: no code within 120 s]\r\nx"));

    // A viewer never sees the ceremony.
    LoopRig viewer;
    viewer.push({ceremony(5), at::Exit{0}});
    ASSERT_TRUE(viewer.run(false));
    EXPECT_EQ(viewer.console.screen, "");
}

TEST(RcLoop, APlatformSignatureIsOfferedForThisNodeOnly) {
    for (bool can_sign : {true, false}) {
        LoopRig rig;
        rig.auth->can_sign = can_sign;
        auto open = ceremony(6);
        open.payload_to_sign_b64 = proto::b64_encode("payload");
        open.fido2_node = "abcdef01";
        auto elsewhere = ceremony(7);
        elsewhere.payload_to_sign_b64 = proto::b64_encode("payload");
        elsewhere.fido2_node = "99999999";
        // Both ceremonies carry a payload, but only the first names this node, so the
        // authenticator must be asked once.
        rig.push({open, elsewhere, at::Exit{0}});
        ASSERT_TRUE(rig.run());
        // Holds in both passes, since the fake notes a request before declining it. The payload
        // arrives decoded from base64.
        EXPECT_EQ(rig.auth->signed_payloads, std::vector<std::string>{"payload"});
        if (can_sign) {
            EXPECT_EQ(rig.link.sent.back(), "seal 6 code=- sig=01fe enroll=-");
            EXPECT_THAT(rig.console.screen,
                        HasSubstr("signed via platform authenticator \u2014 awaiting the daemon's verdict\u2026"));
        } else {
            // Declining sends nothing: the daemon hears no verdict and the ceremony stays open for
            // a typed code.
            EXPECT_EQ(rig.link.sent, std::vector<std::string>{"resize 80x24"});
            EXPECT_THAT(rig.console.screen, HasSubstr("authenticator declined \u2014 enter the TOTP code instead."));
        }
    }
}

}  // namespace
}  // namespace vyn::cli::rc
