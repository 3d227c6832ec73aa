#include "vyn/broker/session/session_hand.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "broker_fixture.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/session_records.hpp"
#include "vyn/wire/spawn_records.hpp"
#include "vyn/wire/subscribe_records.hpp"

namespace vyn::broker::hand_test {
namespace {

using testing::ScratchDir;
using testing::send;
using testing::TempRuntime;
using vyn::test_support::ScopedEnv;
using namespace std::chrono_literals;

constexpr std::string_view name = "vyn-daemon-broker-00000000000000d7.sock";

struct PrivateHome {
    TempRuntime runtime;
    ScratchDir home;
    ScopedEnv vyn_home{"VYN_HOME", home.path().c_str()};
};

struct HostedBroker : PrivateHome, testing::BoundBroker {
    HostedBroker() : BoundBroker(name) {}
};

using Frame = std::variant<Envelope, std::pair<BinaryFrame, std::string>>;

// Frames of either form, as a binary controller reads them.
class AnyFrames {
  public:
    explicit AnyFrames(const Stream& s) : s_(s) {}
    Frame next() {
        for (;;) {
            if (auto frame = buffer_.next_any()) {
                if (!*frame) throw std::runtime_error(frame->error().text());
                if (auto* binary = std::get_if<BinaryFrame>(&**frame))
                    return std::pair{*binary, std::string(binary->bytes)};
                return std::move(std::get<Envelope>(**frame));
            }
            auto ready = s_.socket().wait_readable(std::chrono::steady_clock::now() + 30s);
            if (!ready || !*ready) throw std::runtime_error("no frame within 30 s");
            auto more = buffer_.fill(s_);
            if (!more || !*more) throw std::runtime_error("the connection ended");
        }
    }
    // Frames up to the first envelope of `kind`, which is returned; the others are kept in `skipped`.
    Envelope until(std::string_view kind) {
        for (;;) {
            auto frame = next();
            if (auto* e = std::get_if<Envelope>(&frame); e && e->kind == kind) return std::move(*e);
            skipped.push_back(std::move(frame));
        }
    }
    std::vector<Frame> skipped;

  private:
    const Stream& s_;
    FrameBuffer buffer_ = FrameBuffer::with_binary();
};

// The person's terminal: the master is the emulator, the slave what rc holds (raw).
struct Tty {
    Tty() {
        int m = -1, s = -1;
        EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
        master.reset(m);
        slave.reset(s);
        termios mode{};
        ::tcgetattr(s, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(s, TCSANOW, &mode);
    }
    void type(std::string_view keys) const {
        ASSERT_EQ(::write(master.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // What the screen shows until `needle` is on it (bounded).
    std::string screen_until(std::string_view needle, std::chrono::milliseconds limit = 20s) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        while (shown.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{master.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const ssize_t n = ::read(master.get(), buf, sizeof buf);
            if (n > 0) shown.append(buf, static_cast<std::size_t>(n));
        }
        return shown;
    }
    sys::Fd master, slave;
    mutable std::string shown;
};

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

void hand(const Stream& s, std::uint64_t session, std::uint64_t hand_id, std::uint64_t next_seq, int tty) {
    auto frame =
        encode_frame(envelope_new("hand-terminal", Json{{"session_id", session},
                                                        {"hand_id", hand_id},
                                                        {"next_seq", next_seq},
                                                        {"judged_b64", proto::b64_encode("\x02\x1b")}}));
    ASSERT_TRUE(frame);
    ASSERT_TRUE(s.socket().write_with_fd(std::as_bytes(std::span(*frame)), tty));
}

HandedBackEvent handed_back(AnyFrames& frames) {
    return proto::decode_record<HandedBackEvent>(frames.until("handed-back").payload).value();
}

// A hosted `cat` with a binary controller that has seen its first echo.
struct HandFixture {
    HandFixture() {
        send(spawner, "spawn",
             Json{{"program", "/bin/sh"},
                  {"args", {"-c", "stty -echo; echo ready; exec cat"}},
                  {"rows", 24},
                  {"cols", 80},
                  {"endpoint", ""}});
        std::optional<std::uint64_t> spawned;
        for (std::string out; !spawned || out.find("ready") == std::string::npos;) {
            auto frame = testing::next(spawner);
            if (frame.kind == "spawned")
                spawned = proto::decode_record<Spawned>(frame.payload).value().session_id;
            else if (frame.kind == "output")
                out += *proto::b64_decode(proto::decode_record<OutputEvent>(frame.payload)->data_b64);
        }
        session = *spawned;
        send(bob, "subscribe",
             Json{{"session_id", session},
                  {"from_seq", live_only_from_seq},
                  {"intent", "control"},
                  {"by", "bob"},
                  {"binary", true}});
        subscribed = frames.until("subscribed").payload;
        next_seq = echo("first\n", "first");
    }
    // Types `keys` as binary keys and reads the echo up to `needle`: the next sequence number.
    std::uint64_t echo(std::string_view keys, std::string_view needle) {
        EXPECT_TRUE(write_keys_frame(bob, session, keys));
        std::string echoed;
        std::uint64_t next = 0;
        while (echoed.find(needle) == std::string::npos) {
            auto frame = frames.next();
            if (auto* binary = std::get_if<std::pair<BinaryFrame, std::string>>(&frame)) {
                echoed += binary->second;
                next = binary->first.seq + 1;
            }
        }
        return next;
    }
    HostedBroker broker;
    Stream spawner = broker.client();
    Stream bob = broker.client();
    AnyFrames frames{bob};
    std::uint64_t session = 0;
    Json subscribed;
    std::uint64_t next_seq = 0;
};

bool any_output(const std::vector<Frame>& frames) {
    for (const auto& frame : frames) {
        if (std::holds_alternative<std::pair<BinaryFrame, std::string>>(frame)) return true;
        if (std::get<Envelope>(frame).kind == "output") return true;
    }
    return false;
}

// Handed over, the terminal shows the session's echo written by the broker,
// and the controller's connection carries none of it; the prefix key ends the
// hand-over with itself and what followed it, and the stream goes on after
// the last chunk the terminal was given.
TEST(SessionHand, KeysAndEchoesGoThroughTheHandedTerminalUntilAJudgedKey) {
    HandFixture f;
    EXPECT_EQ(f.subscribed["binary"], true);
    EXPECT_EQ(f.subscribed["hand"], true);
    Tty tty;
    hand(f.bob, f.session, 1, f.next_seq, tty.slave.get());
    tty.type("hello\n");
    EXPECT_NE(tty.screen_until("hello\r\n").find("hello\r\n"), std::string::npos);
    tty.type("more\n");
    EXPECT_NE(tty.screen_until("more\r\n").find("more\r\n"), std::string::npos);
    tty.type(
        "ab\x02"
        "dzz");
    auto back = handed_back(f.frames);
    EXPECT_FALSE(any_output(f.frames.skipped)) << "the echoes went to the terminal alone";
    EXPECT_EQ(back.hand_id, 1u);
    EXPECT_EQ(back.why, HandBackWhy::Key);
    EXPECT_EQ(proto::b64_decode(back.keys_b64).value(),
              "\x02"
              "dzz");
    EXPECT_EQ(proto::b64_decode(back.output_b64).value(), "");
    ASSERT_TRUE(back.last_seq);
    EXPECT_GE(*back.last_seq, f.next_seq);
    // "ab" reached the session from the terminal: its line ends with the controller's own key.
    f.frames.skipped.clear();
    EXPECT_TRUE(write_keys_frame(f.bob, f.session, "\n"));
    std::string echoed;
    while (echoed.find("ab\r\n") == std::string::npos) {
        auto frame = f.frames.next();
        if (auto* binary = std::get_if<std::pair<BinaryFrame, std::string>>(&frame)) {
            if (echoed.empty()) {
                EXPECT_EQ(binary->first.seq, *back.last_seq + 1) << "no gap, no double";
            }
            echoed += binary->second;
        }
    }
    EXPECT_EQ(echoed, "ab\r\n");
    EXPECT_EQ(tty.screen_until("ab\r\n", 300ms).find("ab"), std::string::npos)
        << "the terminal is the controller's again";
}

// Every hand-over the broker cannot take is answered "refused", and the
// descriptor it brought is closed: not the seat's holder, behind on the
// output, a descriptor that is no terminal, or none at all.
TEST(SessionHand, AHandOverNotTakenIsRefusedAndItsDescriptorClosed) {
    HandFixture f;
    Tty tty;
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    sys::Fd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
    auto other = f.broker.client();
    AnyFrames other_frames(other);
    // Counted once the broker has accepted `other`, which it does on its own thread.
    hand(other, f.session, 6, f.next_seq, tty.slave.get());
    EXPECT_EQ(handed_back(other_frames).why, HandBackWhy::Refused);
    const std::size_t before = open_descriptors();
    hand(other, f.session, 7, f.next_seq, tty.slave.get());
    auto not_seat = handed_back(other_frames);
    EXPECT_EQ(not_seat.why, HandBackWhy::Refused);
    EXPECT_EQ(not_seat.hand_id, 7u);
    struct Case {
        const char* name;
        std::uint64_t next_seq;
        int fd;
    };
    for (const Case& c :
         {Case{"behind", f.next_seq - 1, tty.slave.get()}, Case{"ahead", f.next_seq + 1, tty.slave.get()},
          Case{"no terminal", f.next_seq, pipe_write.get()}}) {
        SCOPED_TRACE(c.name);
        hand(f.bob, f.session, 8, c.next_seq, c.fd);
        EXPECT_EQ(handed_back(f.frames).why, HandBackWhy::Refused);
    }
    auto frame = encode_frame(envelope_new(
        "hand-terminal", Json{{"session_id", f.session}, {"hand_id", 9}, {"next_seq", f.next_seq}}));
    ASSERT_TRUE(f.bob.socket().write_all(std::as_bytes(std::span(*frame)), {}));
    EXPECT_EQ(handed_back(f.frames).why, HandBackWhy::Refused);
    EXPECT_EQ(open_descriptors(), before);
    // Still the controller's: its keys echo on its connection.
    EXPECT_GT(f.echo("still\n", "still"), f.next_seq);
}

// The broker's own needs end a hand-over first: a take-back asked for, a
// resize, the session's end, each with one "handed-back" ahead of what follows.
TEST(SessionHand, ATakeBackAResizeAndTheEndEachHandTheTerminalBackFirst) {
    HandFixture f;
    Tty tty;
    hand(f.bob, f.session, 1, f.next_seq, tty.slave.get());
    send(f.bob, "take-back", Json{{"session_id", f.session}, {"hand_id", 1}});
    auto taken = handed_back(f.frames);
    EXPECT_EQ(taken.why, HandBackWhy::Taken);
    EXPECT_FALSE(taken.last_seq);

    hand(f.bob, f.session, 2, f.next_seq, tty.slave.get());
    tty.type("x\n");
    tty.screen_until("x\r\n");
    send(f.bob, "resize", Json{{"session_id", f.session}, {"rows", 30}, {"cols", 100}});
    auto resized = handed_back(f.frames);
    EXPECT_EQ(resized.hand_id, 2u);
    EXPECT_EQ(resized.why, HandBackWhy::Taken);
    ASSERT_TRUE(resized.last_seq);
    // A take-back of a hand-over that is over changes nothing.
    send(f.bob, "take-back", Json{{"session_id", f.session}, {"hand_id", 2}});

    hand(f.bob, f.session, 3, *resized.last_seq + 1, tty.slave.get());
    // cat ends at the end of its input, typed at the terminal.
    tty.type("\x04");
    auto ended = handed_back(f.frames);
    EXPECT_EQ(ended.hand_id, 3u);
    EXPECT_EQ(ended.why, HandBackWhy::Taken);
    for (const auto& frame : f.frames.skipped)
        if (auto* e = std::get_if<Envelope>(&frame)) {
            EXPECT_NE(e->kind, "exit") << "the hand-back comes first";
        }
    f.frames.until("exit");
}

}  // namespace
}  // namespace vyn::broker::hand_test
