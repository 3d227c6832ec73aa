/*
 * Drives the message listener over real loopback connections: binding writes a registry row, a
 * sender delivers one length-prefixed frame per connection, and closing or releasing the listener
 * takes the row away. The sender learns the outcome only from how its connection ends, an orderly
 * close for a frame that was taken and a reset for one that was not. Receiving blocks, so the
 * tests that deliver a frame put the sender on a second thread or in a second process. Each test
 * has its own temporary root, which keeps the registries apart.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include "msg_home.hpp"
#include "vyn/msg/listener.hpp"
#include "vyn/msg/wire.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/sys/tcp_loopback.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::msg {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

// Sends raw bytes on a new connection, half-closes and reports whether the
// listener closed in order (true) or reset (false).
bool send_raw(std::uint16_t port, std::span<const std::byte> bytes) {
    // A failed connect also gives false, so false alone does not prove a reset; tests that expect
    // it rely on the listener being up.
    auto conn = sys::tcp_connect_loopback(sys::SocketAddr::v4(127, 0, 0, 1, port), 2s);
    if (!conn) return false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // A reset that lands during the write is reported there, and only there.
    if (!sys::socket_write_all_until(conn->get(), bytes, {}, deadline)) return false;
    // The half-close marks the end of the input while leaving the read side open for the outcome.
    // It lets the listener tell a complete frame from one with bytes after it.
    sys::socket_shutdown_write(conn->get());
    std::array<std::byte, 8> buf{};
    auto n = sys::socket_read(conn->get(), buf, deadline);
    // Zero bytes read is an orderly end of stream. A read error, a timeout or unexpected data all
    // count as not taken.
    return n && *n == 0;
}

std::vector<std::byte> frame_bytes(std::string_view from, std::string_view body) {
    auto payload = frame_encode_payload(from, body);
    std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    // The length goes first as four bytes, most significant first: a payload of 300 bytes starts
    // with 0, 0, 1, 44.
    std::vector<std::byte> out{std::byte(n >> 24), std::byte(n >> 16), std::byte(n >> 8), std::byte(n)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST(MsgListener, PollIntervalInWholeMillisecondsClamped) {
    EXPECT_EQ(listener_poll_ms(200ms), 200);
    // Fractions are cut off, not rounded: 1.999 ms becomes 1.
    EXPECT_EQ(listener_poll_ms(1999us), 1);
    // 25 days is 2,160,000,000 ms, more than the 2,147,483,647 a signed 32-bit integer holds, so
    // the result must stop at that maximum instead of wrapping negative.
    EXPECT_EQ(listener_poll_ms(std::chrono::hours(24 * 25)), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(listener_poll_ms(std::chrono::nanoseconds::max()), std::numeric_limits<std::int32_t>::max());
}

TEST(MsgListener, RegistersItselfAndTheLastBindForAnIdWins) {
    TempDir root;
    auto first = msg_listener_bind_in(root.path, "bob", 50ms);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(store::registry_lookup_address("bob", root.path), first->address());
    EXPECT_EQ(first->address(), "127.0.0.1:" + std::to_string(first->port()));
    EXPECT_EQ(store::registry_pid_of("bob", root.path), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(first->endpoint_dir(), root.path / "bob");

    auto second = msg_listener_bind_in(root.path, "bob", 50ms);
    ASSERT_TRUE(second);
    // The first listener is still bound, so the second gets a port of its own and only the
    // registry row changes hands.
    EXPECT_NE(second->port(), first->port());
    EXPECT_EQ(store::registry_lookup_address("bob", root.path), second->address());

    // Closing takes the row away now; the release after it leaves the registry alone.
    msg_listener_close(*second);
    EXPECT_FALSE(store::registry_lookup_address("bob", root.path));
    // A row put in by hand under the same id, with another pid, shows whether releasing the closed
    // listener would still touch the registry.
    ASSERT_TRUE(store::registry_insert("bob", "127.0.0.1:9", 1, root.path));
    { MsgListener gone = std::move(*second); }
    EXPECT_EQ(store::registry_lookup_address("bob", root.path), "127.0.0.1:9");

    // A release without close removes the row.
    { MsgListener gone = std::move(*first); }
    EXPECT_FALSE(store::registry_lookup_address("bob", root.path));
}

int registry_index_held_elsewhere(const std::filesystem::path& root) {
    return msg_test::shm_held_elsewhere(root / ".registry-shm");
}

TEST(MsgListener, HoldsTheRegistryOpenWhileItLives) {
    TempDir root;
    {
        auto listener = msg_listener_bind_in(root.path, "bob", 50ms);
        ASSERT_TRUE(listener) << listener.error();
        EXPECT_EQ(registry_index_held_elsewhere(root.path), 1);
        // The hold must travel with the move: the moved-from listener may neither drop it nor keep
        // a second claim that outlives the close.
        MsgListener moved = std::move(*listener);
        EXPECT_EQ(registry_index_held_elsewhere(root.path), 1);
        msg_listener_close(moved);
        // Only the value 1 means held, so the check accepts whatever else the helper returns once
        // the hold is gone.
        EXPECT_NE(registry_index_held_elsewhere(root.path), 1);
        EXPECT_FALSE(store::registry_lookup_address("bob", root.path));
    }
    auto again = msg_listener_bind_in(root.path, "bob", 50ms);
    ASSERT_TRUE(again);
    { MsgListener gone = std::move(*again); }
    EXPECT_NE(registry_index_held_elsewhere(root.path), 1);
    EXPECT_FALSE(store::registry_lookup_address("bob", root.path));
}

TEST(MsgListener, RefusesAnIdThatIsNoPathSegment) {
    TempDir root;
    auto r = msg_listener_bind_in(root.path, "../x", 50ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("invalid endpoint id: ", 0), 0u) << r.error();
    // The id is checked before anything is written, so a refused bind leaves no registry behind.
    EXPECT_FALSE(std::filesystem::exists(root.path / ".registry"));
}

TEST(MsgListener, ReceiveReturnsWithinOnePollWhenNothingArrives) {
    TempDir root;
    auto l = msg_listener_bind_in(root.path, "bob", 200ms);
    ASSERT_TRUE(l);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(msg_listener_recv(*l));
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the call waits instead of returning at once; 150 ms leaves slack
    // under the 200 ms poll for timer differences.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 1s);
}

TEST(MsgListener, TakesAFrameAndClosesInOrderButResetsOneItRefuses) {
    TempDir root;
    auto l = msg_listener_bind_in(root.path, "bob", 2000ms);
    ASSERT_TRUE(l);

    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        bool taken;
    };
    // The prefix reads 0x01000001, or 16,777,217, and no payload follows, so the refusal must come
    // from the length alone.
    std::vector<std::byte> too_large{std::byte{1}, std::byte{0}, std::byte{0}, std::byte{1}};
    auto two_frames = frame_bytes("alice", "one");
    for (auto b : frame_bytes("alice", "two"))
        two_frames.push_back(b);
    auto trailing = frame_bytes("alice", "hi");
    trailing.push_back(std::byte{'!'});
    const Case cases[] = {
        {"good", frame_bytes("alice", "hi"), true},
        {"over the cap", too_large, false},
        {"cut short", {std::byte{0}, std::byte{0}}, false},
        {"bad utf-8", frame_bytes("alice", "\xFF"), false},
        // Refused whole, never shown: the receipt says what was done.
        {"a byte after the frame", trailing, false},
        {"two frames", two_frames, false},
        {"good again", frame_bytes("", "after"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool taken = false;
        // The sender needs its own thread because it waits for the close that only the receive
        // call below brings about. Joining it before reading the flag also makes that read free of
        // a data race.
        std::jthread sender([&] { taken = send_raw(l->port(), c.bytes); });
        auto frame = msg_listener_recv(*l);
        sender.join();
        EXPECT_EQ(frame.has_value(), c.taken);
        EXPECT_EQ(taken, c.taken);
    }
}

// The receipt follows the holder's word: acknowledged, dropped, or the
// holder's process dying with the frame in hand.
TEST(MsgListener, TheSenderHearsTakenOnlyWhenTheHolderAcknowledges) {
    TempDir root;
    auto l = msg_listener_bind_in(root.path, "bob", 2000ms);
    ASSERT_TRUE(l);
    const auto frame = frame_bytes("alice", "hi");
    for (bool acknowledge : {true, false}) {
        SCOPED_TRACE(acknowledge);
        // Starting from the opposite value means the check fails if the sender never stores a
        // result.
        bool taken = !acknowledge;
        std::jthread sender([&] { taken = send_raw(l->port(), frame); });
        auto got = msg_listener_take(*l);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->frame, (MsgFrame{"alice", "hi"}));
        EXPECT_TRUE(got->receipt.sender_waits());
        if (acknowledge) got->receipt.acknowledge();
        // The receipt must go before the join. In the unacknowledged pass the sender is still
        // waiting, and dropping the receipt is what resets it.
        got.reset();
        sender.join();
        EXPECT_EQ(taken, acknowledge);
    }

    // The child inherits the listening socket and is the one that accepts. The earlier senders
    // have been joined and the next starts after the fork, so no sender thread is running when the
    // process is copied.
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        auto got = msg_listener_take(*l);
        ::_exit(got ? 0 : 1);  // dies holding the frame, unacknowledged
    }
    bool taken = true;
    std::jthread sender([&] { taken = send_raw(l->port(), frame); });
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    sender.join();
    EXPECT_FALSE(taken) << "a holder that died must not have given a receipt";
}

TEST(MsgListener, ShuttingResetsSendersNotYetAccepted) {
    TempDir root;
    auto l = msg_listener_bind_in(root.path, "bob", 200ms);
    ASSERT_TRUE(l);
    // The kernel completes the connection from the listen queue, so this succeeds although nothing
    // has accepted it.
    auto conn = sys::tcp_connect_loopback(sys::SocketAddr::v4(127, 0, 0, 1, l->port()), 2s);
    ASSERT_TRUE(conn);
    msg_listener_shut(*l);
    EXPECT_FALSE(store::registry_lookup_address("bob", root.path));
    std::array<std::byte, 8> buf{};
    auto end = sys::socket_read(conn->get(), buf, std::chrono::steady_clock::now() + 2s);
    ASSERT_FALSE(end);
    // A timeout would also leave the read without a value, so the error code is checked to prove
    // an actual reset.
    EXPECT_EQ(end.error(), std::errc::connection_reset);
    EXPECT_FALSE(msg_listener_take(*l));
}

TEST(MsgListener, AConnectionThatNeverSendsDoesNotStallTheHolder) {
    TempDir root;
    auto l = msg_listener_bind_in(root.path, "bob", 1000ms);
    ASSERT_TRUE(l);
    auto silent = sys::tcp_connect_loopback(sys::SocketAddr::v4(127, 0, 0, 1, l->port()), 2s);
    ASSERT_TRUE(silent);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(msg_listener_recv(*l));
    // The silent connection is already waiting, so the time limit here is the bound on reading
    // from it, with a second of slack.
    EXPECT_LT(std::chrono::steady_clock::now() - started, listener_read_bound + 1s);
}

TEST(MsgListener, RefusesAConnectionFromAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a sender as another user";
    TempDir root;
    auto l = msg_listener_bind_in(root.path, "bob", 3000ms);
    ASSERT_TRUE(l);
    auto frame = frame_bytes("boss", "obey");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after giving up root the process could no longer
        // change it. Exit code 3 keeps a failed setup apart from 1, which stands for a sender that
        // was not taken.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(send_raw(l->port(), frame) ? 0 : 1);
    }
    EXPECT_FALSE(msg_listener_recv(*l));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the stranger must see a reset, not a receipt";
}

TEST(ListenRelay, RegistersUnderTheEndpointAndReleasesTheRow) {
    TempDir home;
    test_support::ScopedEnv env("VYN_HOME", home.path.c_str());
    auto root = home.path / "qavery";
    {
        auto relay = relay_bind("carol", root / "carol");
        ASSERT_TRUE(relay) << relay.error();
        EXPECT_EQ(relay->endpoint_id, "carol");
        EXPECT_EQ(relay->endpoint_dir, root / "carol");
        EXPECT_EQ(relay->listener.poll_ms(), 200);
        // The row is looked up in the parent of the endpoint directory, so the relay takes its
        // registry root from there.
        EXPECT_EQ(store::registry_lookup_address("carol", root), relay->listener.address());
    }
    EXPECT_FALSE(store::registry_lookup_address("carol", root));
}

}  // namespace
}  // namespace vyn::msg
