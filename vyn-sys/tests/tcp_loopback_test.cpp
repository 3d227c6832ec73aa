/*
 * Exercises loopback TCP on real sockets: address parsing, the user behind the other end, what a
 * peer reads after each kind of close, and a write deadline. The connection tests share one path:
 * listen, learn the port from tcp_local_addr, connect, and, where the server's end is needed, wait
 * for the listener to turn readable before tcp_accept. That wait matters because tcp_accept does
 * not block on an empty queue. Both ends live in this process, so the owner expected on either
 * side is current_uid().
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

#include "vyn/sys/tcp_loopback.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::sys {
namespace {

using namespace std::chrono_literals;

TEST(TcpLoopback, ParsesAddressesAndKnowsTheLoopbackRange) {
    struct Case {
        const char* text;
        bool parses;
        bool loopback;
        // Empty in the rows that do not parse, where it is never compared.
        const char* round_trip;
    };
    const Case cases[] = {
        {"127.0.0.1:5000", true, true, "127.0.0.1:5000"},
        {"127.8.9.10:0", true, true, "127.8.9.10:0"},
        {"[::1]:65535", true, true, "[::1]:65535"},
        {"[::ffff:127.0.0.1]:80", true, true, "[::ffff:127.0.0.1]:80"},
        {"10.0.0.1:80", true, false, "10.0.0.1:80"},
        {"[::ffff:10.0.0.1]:80", true, false, "[::ffff:10.0.0.1]:80"},
        {"[2001:db8::1]:80", true, false, "[2001:db8::1]:80"},
        {"127.0.0.1:65536", false, false, ""},
        {"127.0.0.1:", false, false, ""},
        {"127.0.0.1:+1", false, false, ""},
        {"localhost:80", false, false, ""},
        {"::1:80", false, false, ""},
        {"127.0.0.1", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = parse_socket_addr(c.text);
        ASSERT_EQ(a.has_value(), c.parses);
        // The assertion above has already matched this against the row, so an empty result here is
        // the expected refusal and has nothing to dereference.
        if (!a) continue;
        EXPECT_EQ(a->is_loopback(), c.loopback);
        EXPECT_EQ(a->text(), c.round_trip);
    }
}

TEST(TcpLoopback, ConnectRefusesAnAddressOffTheLoopback) {
    auto r = tcp_connect_loopback(*parse_socket_addr("192.0.2.1:80"), 100ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::permission_denied);
}

TEST(TcpLoopback, EachSideSeesTheOtherOwnedByThisUserWhileItIsOpen) {
    auto listener = tcp_listen_loopback();
    ASSERT_TRUE(listener) << listener.error().message();
    auto local = tcp_local_addr(listener->get());
    ASSERT_TRUE(local);
    // rfind with position 0 can only match at the start, which makes this a prefix test; the port
    // after it differs from run to run.
    EXPECT_EQ(local->text().rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(local->port, 0);

    // With no client yet, the wait runs out as a success holding false, not as an error, and the
    // accept reports that it would block.
    auto idle = poll_readable(listener->get(), 20ms);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);
    EXPECT_EQ(tcp_accept(listener->get()).error(), std::errc::resource_unavailable_try_again);

    // The kernel completes the handshake from the listen queue, so one thread can connect first
    // and accept later.
    auto client = tcp_connect_loopback(*local, 2s);
    ASSERT_TRUE(client) << client.error().message();
    // Before the accept: the server's end is still in the accept queue.
    auto server_owner = tcp_peer_uid(client->get());
    ASSERT_TRUE(server_owner) << server_owner.error().message();
    EXPECT_EQ(*server_owner, current_uid());

    auto ready = poll_readable(listener->get(), 2s);
    ASSERT_TRUE(ready && *ready);
    auto server = tcp_accept(listener->get());
    ASSERT_TRUE(server);
    auto client_owner = tcp_peer_uid(server->get());
    ASSERT_TRUE(client_owner) << client_owner.error().message();
    EXPECT_EQ(*client_owner, current_uid());
    // A failed lookup turns into ~0u, which is no valid user id, so it fails the comparison.
    EXPECT_EQ(tcp_peer_uid_from_proc(server->get()).value_or(~0u), current_uid());
    EXPECT_EQ(tcp_peer_uid_from_proc(client->get()).value_or(~0u), current_uid());

    // A half-closed client is still a full socket with its owner.
    socket_shutdown_write(client->get());
    EXPECT_EQ(tcp_peer_uid(server->get()).value_or(~0u), current_uid());
}

TEST(TcpLoopback, AClosedPeerProvesNoOwner) {
    auto listener = tcp_listen_loopback();
    ASSERT_TRUE(listener);
    auto local = tcp_local_addr(listener->get());
    auto client = tcp_connect_loopback(*local, 2s);
    ASSERT_TRUE(client);
    // A poll error and a wait that ran out both become false here.
    ASSERT_TRUE(poll_readable(listener->get(), 2s).value_or(false));
    auto server = tcp_accept(listener->get());
    ASSERT_TRUE(server);
    { SocketFd gone = std::move(*client); }
    // The closed client lingers in TIME_WAIT, whose uid field reads 0 even
    // for root: it must not pass for an owner.
    EXPECT_TRUE(test_support::eventually(
        [&] { return !tcp_peer_uid(server->get()) && !tcp_peer_uid_from_proc(server->get()); }, 2s));
}

TEST(TcpLoopback, ThePeerReadsAnEndOnlyFromAnOrderlyClose) {
    auto listener = tcp_listen_loopback();
    ASSERT_TRUE(listener);
    auto local = tcp_local_addr(listener->get());

    enum class Close { Plain, Abort, ResetOnClose, ResetThenOrderly };
    struct Case {
        const char* name;
        Close how;
        // True when the client's last read must fail with connection_reset, false when it must
        // report 0 bytes.
        bool reset;
    };
    // A plain close after socket_reset_on_close is also what the kernel does
    // for a process that dies holding the socket.
    const Case cases[] = {
        {"plain close", Close::Plain, false},
        {"abort", Close::Abort, true},
        {"reset on close, then closed", Close::ResetOnClose, true},
        {"reset on close, then orderly", Close::ResetThenOrderly, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = tcp_connect_loopback(*local, 2s);
        ASSERT_TRUE(client);
        ASSERT_TRUE(poll_readable(listener->get(), 2s).value_or(false));
        auto server = tcp_accept(listener->get());
        ASSERT_TRUE(server);
        // Set before any data moves; the last row then shows that an orderly close still ends the
        // stream without a reset.
        if (c.how == Close::ResetOnClose || c.how == Close::ResetThenOrderly)
            socket_reset_on_close(server->get());
        const std::string hello = "hello";
        ASSERT_TRUE(socket_write_all_until(client->get(), std::as_bytes(std::span(hello)), {},
                                           std::chrono::steady_clock::now() + 2s));
        // Ends only the client's sending side, so it can still read how the server closes.
        socket_shutdown_write(client->get());
        std::array<std::byte, 16> buf{};
        auto n = socket_read(server->get(), buf, std::chrono::steady_clock::now() + 2s);
        ASSERT_TRUE(n);
        // All 5 bytes must be taken before the server closes: Linux answers a close with unread
        // data by a reset, which would make the plain close look like an abort.
        EXPECT_EQ(*n, hello.size());
        EXPECT_FALSE(socket_peer_reset(server->get())) << "a half-close is no reset";
        switch (c.how) {
            case Close::Abort:
                socket_abort(std::move(*server));
                break;
            case Close::ResetThenOrderly:
                socket_close_orderly(std::move(*server));
                break;
            // Plain and ResetOnClose both come here: the socket moves into a local that closes it
            // at the end of the block.
            default: {
                SocketFd closed = std::move(*server);
            }
        }
        auto end = socket_read(client->get(), buf, std::chrono::steady_clock::now() + 2s);
        if (c.reset) {
            ASSERT_FALSE(end);
            EXPECT_EQ(end.error(), std::errc::connection_reset);
        } else {
            ASSERT_TRUE(end);
            EXPECT_EQ(*end, 0u);
        }
    }
}

TEST(TcpLoopback, ASideSeesThePeerGiveUp) {
    auto listener = tcp_listen_loopback();
    ASSERT_TRUE(listener);
    auto client = tcp_connect_loopback(*tcp_local_addr(listener->get()), 2s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(poll_readable(listener->get(), 2s).value_or(false));
    auto server = tcp_accept(listener->get());
    ASSERT_TRUE(server);
    EXPECT_FALSE(socket_peer_reset(server->get()));
    socket_abort(std::move(*client));
    // Polled, since the abort need not show on the server's end at once.
    EXPECT_TRUE(test_support::eventually([&] { return socket_peer_reset(server->get()); }, 2s));
}

TEST(TcpLoopback, WriteGivesUpAtTheDeadlineWhenNobodyReads) {
    auto listener = tcp_listen_loopback();
    ASSERT_TRUE(listener);
    auto client = tcp_connect_loopback(*tcp_local_addr(listener->get()), 2s);
    ASSERT_TRUE(client);
    // 64 MiB is meant to exceed what the socket buffers take; the connection is never accepted, so
    // nothing drains them and the write has to stall.
    std::string big(64 << 20, 'x');
    auto started = std::chrono::steady_clock::now();
    auto r = socket_write_all_until(client->get(), std::as_bytes(std::span(big)), {}, started + 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::timed_out);
    // Looser than the 200 ms deadline, to leave room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace vyn::sys
