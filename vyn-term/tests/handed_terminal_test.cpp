#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyn/sys/fd_pass.hpp"
#include "vyn/term/handed_terminal.hpp"

namespace vyn::term {
namespace {

using namespace std::chrono_literals;

HandedTerms prefix_and_escape(bool keep_paste_brackets = false) {
    HandedTerms terms;
    terms.judged.set(0x02);
    terms.judged.set(0x1b);
    terms.keep_paste_brackets = keep_paste_brackets;
    return terms;
}

// A person's terminal: the master side is the emulator (what the person types
// goes in, what the screen shows comes out); the slave side is what a client
// would hand over, in raw mode as rc keeps it.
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
        ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
    }
    void type(std::string_view keys) const {
        ASSERT_EQ(::write(master.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // What reached the screen, read until `want` bytes came or a while passed.
    std::string screen(std::size_t want, std::chrono::milliseconds limit = 10s) const {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        while (got.size() < want && std::chrono::steady_clock::now() < until) {
            pollfd p{master.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const ssize_t n = ::read(master.get(), buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // What the client itself would read from its terminal now.
    std::string client_reads() const {
        std::string got;
        pollfd p{slave.get(), POLLIN, 0};
        char buf[256];
        while (::poll(&p, 1, 100) == 1) {
            const ssize_t n = ::read(slave.get(), buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    sys::Fd master, slave;
};

// The session's side: the keys it was given and the terminal's wish to go back.
struct Session {
    std::mutex mu;
    std::condition_variable changed;
    std::string keys;
    int wants_back = 0;
    HandedHooks hooks() {
        return HandedHooks{[this](std::string_view bytes) {
                               std::lock_guard lock(mu);
                               keys.append(bytes);
                               changed.notify_all();
                           },
                           [this] {
                               std::lock_guard lock(mu);
                               ++wants_back;
                               changed.notify_all();
                           }};
    }
    bool wait_keys(std::string_view want) {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, 10s, [&] { return keys == want; });
    }
    bool wait_wants_back() {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, 10s, [&] { return wants_back > 0; });
    }
};

HandedTerminal hand(const Tty& tty, Session& session,
                    std::size_t backlog = proto::limits::handed_terminal_backlog,
                    bool keep_paste_brackets = false) {
    auto reopened = sys::terminal_reopen_nonblocking(tty.slave.get());
    EXPECT_TRUE(reopened);
    auto handed = handed_terminal_start(std::move(*reopened), prefix_and_escape(keep_paste_brackets),
                                        session.hooks(), backlog);
    EXPECT_TRUE(handed) << (handed ? "" : handed.error().text());
    return std::move(*handed);
}

TEST(HandedTerminal, KeysReachTheSessionUpToTheFirstTheClientJudges) {
    struct Case {
        const char* name;
        std::string typed;
        std::string to_session;
        std::string handed_back;
    };
    const Case cases[] = {
        {"plain keys stay", "ls -l\r", "ls -l\r", ""},
        {"the prefix and what follows go back",
         "abc\x02"
         "dxyz",
         "abc",
         "\x02"
         "dxyz"},
        {"an escape sequence goes back whole", "q\x1b[A", "q", "\x1b[A"},
        {"a judged first key passes nothing on",
         "\x02"
         "d",
         "",
         "\x02"
         "d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tty tty;
        Session session;
        auto handed = hand(tty, session);
        tty.type(c.typed);
        if (c.handed_back.empty()) {
            ASSERT_TRUE(session.wait_keys(c.to_session));
            EXPECT_TRUE(handed.handed());
            auto back = handed.take_back();
            EXPECT_EQ(back.why, HandBack::Why::Taken);
            EXPECT_EQ(back.keys, "");
            continue;
        }
        ASSERT_TRUE(session.wait_wants_back());
        EXPECT_FALSE(handed.handed());
        // Typed after the judged key: the daemon no longer reads, the client does.
        tty.type("after");
        auto back = handed.take_back();
        EXPECT_EQ(back.why, HandBack::Why::Key);
        EXPECT_EQ(back.keys, c.handed_back);
        EXPECT_EQ(session.keys, c.to_session);
        EXPECT_EQ(tty.client_reads(), "after");
    }
}

TEST(HandedTerminal, OutputReachesTheScreenInOrderAndAfterTakeBackNoMore) {
    Tty tty;
    Session session;
    auto handed = hand(tty, session);
    std::string all;
    for (std::uint64_t seq = 10; seq < 20; ++seq) {
        const std::string chunk = "chunk " + std::to_string(seq) + "\r\n";
        handed.output(seq, chunk);
        all += chunk;
    }
    EXPECT_EQ(tty.screen(all.size()), all);
    auto back = handed.take_back();
    EXPECT_EQ(back.output, "");
    EXPECT_EQ(back.last_seq, 19u);
    handed.output(20, "late");
    EXPECT_EQ(tty.screen(1, 300ms), "");
    // Typed after the take-back: left to the client.
    tty.type("k");
    EXPECT_EQ(tty.client_reads(), "k");
    EXPECT_EQ(session.keys, "");
}

// The screen is read slowly while output keeps coming: whatever waits is
// written as the terminal makes room, nothing lost or reordered.
TEST(HandedTerminal, OutputTheTerminalHasNoRoomForWaitsAndDrains) {
    Tty tty;
    Session session;
    auto handed = hand(tty, session);
    std::string all;
    std::vector<std::string> chunks;
    for (std::uint64_t seq = 0; seq < 200; ++seq)
        chunks.push_back("<" + std::to_string(seq) +
                         std::string(1500 + seq * 7 % 900, static_cast<char>('a' + seq % 26)) + ">");
    for (const auto& chunk : chunks)
        all += chunk;
    std::string shown;
    std::thread screen([&] { shown = tty.screen(all.size()); });
    for (std::uint64_t seq = 0; seq < chunks.size(); ++seq) {
        handed.output(seq, chunks[seq]);
        // Now and then the screen catches up, so that room opens while output waits.
        if (seq % 16 == 0) std::this_thread::sleep_for(2ms);
    }
    screen.join();
    EXPECT_TRUE(handed.handed());
    EXPECT_EQ(shown.size(), all.size());
    EXPECT_TRUE(shown == all);
    EXPECT_EQ(handed.take_back().output, "");
}

// Nobody reads the screen: past the backlog's bound the terminal goes back
// with every byte not written, and output given until the take-back joins it.
TEST(HandedTerminal, PastTheBacklogTheUnwrittenOutputGoesBackWhole) {
    Tty tty;
    Session session;
    constexpr std::size_t bound = 64 * 1024;
    auto handed = hand(tty, session, bound);
    std::string all;
    std::uint64_t seq = 0;
    while (handed.handed() && seq < 10'000) {
        std::string chunk = "<" + std::to_string(seq) + ":" + std::string(1000, 'x') + ">";
        handed.output(seq++, chunk);
        all += chunk;
    }
    ASSERT_FALSE(handed.handed());
    ASSERT_TRUE(session.wait_wants_back());
    handed.output(seq, "tail");
    all += "tail";
    auto back = handed.take_back();
    EXPECT_EQ(back.why, HandBack::Why::Backlog);
    EXPECT_EQ(back.last_seq, seq);
    EXPECT_GT(back.output.size(), bound);
    // What the screen holds and what came back are the whole stream, in order.
    const std::string shown = tty.screen(all.size() - back.output.size());
    EXPECT_TRUE(shown + back.output == all)
        << "shown " << shown.size() << " back " << back.output.size() << " of " << all.size();
}

// A client that keeps its terminal's paste brackets on: the program switching
// them off, however its output cuts or names the switch, is undone right after
// the switch on the screen (never inside the program's text), and in what goes
// back unwritten; with the program's own switch on again, or for a client that
// keeps nothing, the output goes as it came.
TEST(HandedTerminal, AClientsPasteBracketsStayOnWhateverTheOutputSwitches) {
    constexpr std::string_view on = "\x1b[?2004h";
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool keep;
        std::string screen;
    };
    const std::vector<Case> cases{
        {"alone", {"$ ls\r\n\x1b[?2004l"}, true, "$ ls\r\n\x1b[?2004l" + std::string(on)},
        {"cut across chunks", {"x\x1b[?20", "04lrun"}, true, "x\x1b[?2004l" + std::string(on) + "run"},
        {"text after it", {"\x1b[?2004l\r\n1\r\n2"}, true, "\x1b[?2004l" + std::string(on) + "\r\n1\r\n2"},
        {"off, on and off again", {"\x1b[?2004la\x1b[?2004hb\x1b[?2004lc"}, true,
         "\x1b[?2004la\x1b[?2004hb\x1b[?2004l" + std::string(on) + "c"},
        {"among other modes", {"\x1b[?1000;2004;1006l"}, true, "\x1b[?1000;2004;1006l" + std::string(on)},
        {"a full reset", {"\x1b" "c"}, true, "\x1b" "c" + std::string(on)},
        {"asked again before the chunk ends", {"\x1b[?2004lrun\x1b[?2004h"}, true, "\x1b[?2004lrun\x1b[?2004h"},
        {"other modes only", {"\x1b[?1000l\x1b[?20045l"}, true, "\x1b[?1000l\x1b[?20045l"},
        {"a client that keeps nothing", {"\x1b[?2004l"}, false, "\x1b[?2004l"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tty tty;
        Session session;
        auto handed = hand(tty, session, proto::limits::handed_terminal_backlog, c.keep);
        std::uint64_t seq = 0;
        for (const auto& chunk : c.chunks)
            handed.output(seq++, chunk);
        EXPECT_EQ(tty.screen(c.screen.size()), c.screen);
        EXPECT_EQ(tty.screen(1, 100ms), "") << "nothing more";
    }
    // Given after the terminal asked to go back: it goes back with the switch undone.
    Tty tty;
    Session session;
    auto handed = hand(tty, session, proto::limits::handed_terminal_backlog, true);
    tty.type("\x02");
    ASSERT_TRUE(session.wait_wants_back());
    handed.output(0, "\x1b[?2004l$ ");
    EXPECT_EQ(handed.take_back().output, "\x1b[?2004l" + std::string(on) + "$ ");
}

TEST(HandedTerminal, ATerminalThatHangsUpGoesBack) {
    Tty tty;
    Session session;
    auto handed = hand(tty, session);
    tty.slave.reset();
    tty.master.reset();
    ASSERT_TRUE(session.wait_wants_back());
    handed.output(3, "unseen");
    auto back = handed.take_back();
    EXPECT_EQ(back.why, HandBack::Why::Ended);
    EXPECT_EQ(back.output, "unseen");
    EXPECT_EQ(back.last_seq, 3u);
}

// The owner takes the terminal back under the lock it holds around `output`,
// while keys arrive: neither waits for the other, and every key typed is
// either given to the session or left for the client.
TEST(HandedTerminal, ATakeBackUnderTheOwnersLockRacesNoKey) {
    for (int round = 0; round < 20; ++round) {
        Tty tty;
        std::mutex owner;
        std::string given;
        HandedHooks hooks;
        hooks.keys = [&](std::string_view bytes) { given.append(bytes); };
        auto reopened = sys::terminal_reopen_nonblocking(tty.slave.get());
        ASSERT_TRUE(reopened);
        auto handed = handed_terminal_start(std::move(*reopened), prefix_and_escape(), hooks);
        ASSERT_TRUE(handed);
        std::string typed;
        for (int i = 0; i < 50; ++i) {
            const std::string key(1, static_cast<char>('a' + i % 26));
            tty.type(key);
            typed += key;
            if (i == 25 + round % 20) {
                std::lock_guard lock(owner);
                handed->output(static_cast<std::uint64_t>(i), "o");
                (void)handed->take_back();
            }
        }
        std::string taken;
        {
            std::lock_guard lock(owner);
            taken = given;
        }
        EXPECT_EQ(taken + tty.client_reads(), typed);
    }
}

}  // namespace
}  // namespace vyn::term
