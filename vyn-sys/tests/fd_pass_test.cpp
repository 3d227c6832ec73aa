/*
 * Passes descriptors over a Unix socket pair, and reopens terminals to get separate file status
 * flags. The passing tests send a pipe's write end: the pipe reaches its end only when the last
 * copy of it is closed, so the read end shows whether the receiver kept or closed what arrived.
 * The terminal tests work on pseudo-terminal pairs, with pipes as the counterexample. Fd members
 * close what they own, and a test resets them early where a closed end is what it wants to
 * observe.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "vyn/sys/fd_pass.hpp"

namespace vyn::sys::fd_pass_test {
namespace {

// The span borrows the text, so the characters must outlive it; the callers pass literals.
std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// The constructor uses EXPECT because gtest's ASSERT returns from the function in a way a
// constructor does not allow.
struct SocketPair {
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
    Fd a, b;
};

struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
    // Resetting write closes this one copy; a duplicate, or one still travelling in a socket,
    // keeps the pipe open.
    Fd read, write;
    // Whether every write end is closed: the read end then sees its end.
    bool writers_gone() const {
        // The zero timeout keeps the read from blocking: with a writer left and nothing written,
        // poll returns 0 and the answer is no. With all writers gone poll returns 1 for the
        // hang-up and read gives 0. A waiting byte also makes poll return 1, but read then takes
        // that byte and the answer is no.
        pollfd p{read.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return false;
        char c;
        return ::read(read.get(), &c, 1) == 0;
    }
};

// Sends `fds` together in one message, as a peer of any kind could.
void send_fds(int socket, std::string_view payload, std::span<const int> fds) {
    // Room for four descriptors at most, so `fds` must not be longer. The length set below covers
    // just those sent: on 64-bit Linux three of them make a CMSG_LEN of 28 and a CMSG_SPACE of 32.
    std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
    iovec part{const_cast<char*>(payload.data()), payload.size()};
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    // Copied bytewise, since CMSG_DATA promises no alignment for int.
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    // Once sent, the message holds its own references, so the caller may close its descriptors
    // before the other side reads.
    ASSERT_EQ(::sendmsg(socket, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(payload.size()));
}

TEST(FdPass, ADescriptorArrivesWithItsPayloadCloseOnExecAndUsable) {
    SocketPair sockets;
    Pipe pipe;
    ASSERT_TRUE(socket_send_fd(sockets.a.get(), bytes_of("hand"), pipe.write.get()));
    std::array<std::byte, 64> buffer{};
    auto got = socket_read_with_fd(sockets.b.get(), buffer, /*take_fd=*/true);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), got->bytes), "hand");
    ASSERT_TRUE(got->fd.valid());
    EXPECT_FALSE(got->refused);
    // Close-on-exec belongs to a descriptor and does not travel with it, so it has to be set on
    // the receiving side.
    EXPECT_NE(::fcntl(got->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(::write(got->fd.get(), "x", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(pipe.read.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
    // Once both copies are gone the pipe has no writer: the received one was ours alone.
    pipe.write.reset();
    // The received copy still holds the write end open.
    EXPECT_FALSE(pipe.writers_gone());
    got->fd.reset();
    EXPECT_TRUE(pipe.writers_gone());
}

TEST(FdPass, DescriptorsNotAskedForOrMoreThanOneAreClosedOnArrival) {
    // `count` descriptors go out in one message; `take_fd` is what the receiver asks for.
    struct Case {
        const char* name;
        int count;
        bool take_fd;
    };
    for (const Case& c :
         {Case{"two at once", 2, true}, Case{"three at once", 3, true}, Case{"one unasked", 1, false}}) {
        SCOPED_TRACE(c.name);
        SocketPair sockets;
        Pipe pipe;
        std::array<int, 3> fds{};
        for (int i = 0; i < c.count; ++i)
            fds[static_cast<std::size_t>(i)] = ::dup(pipe.write.get());
        send_fds(sockets.a.get(), "hand",
                 std::span<const int>(fds.data(), static_cast<std::size_t>(c.count)));
        for (int i = 0; i < c.count; ++i)
            ::close(fds[static_cast<std::size_t>(i)]);
        // From here the write ends left are those inside the message, so writers_gone can hold
        // only if the receiving call closed them all.
        pipe.write.reset();
        std::array<std::byte, 64> buffer{};
        auto got = socket_read_with_fd(sockets.b.get(), buffer, c.take_fd);
        ASSERT_TRUE(got);
        // Refusing the descriptors does not cost the payload: its four bytes still arrive.
        EXPECT_EQ(got->bytes, 4u);
        EXPECT_FALSE(got->fd.valid());
        EXPECT_TRUE(got->refused);
        EXPECT_TRUE(pipe.writers_gone());
    }
}

TEST(FdPass, PlainBytesBringNoDescriptorAndAnEmptySocketSaysSo) {
    SocketPair sockets;
    std::array<std::byte, 64> buffer{};
    // The pair was not made non-blocking, so the call itself must not wait on an empty socket.
    auto empty = socket_read_with_fd(sockets.b.get(), buffer, true);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), std::errc::resource_unavailable_try_again);
    ASSERT_EQ(::write(sockets.a.get(), "abc", 3), 3);
    auto got = socket_read_with_fd(sockets.b.get(), buffer, true);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, 3u);
    EXPECT_FALSE(got->fd.valid());
    EXPECT_FALSE(got->refused);
    sockets.a.reset();
    auto end = socket_read_with_fd(sockets.b.get(), buffer, true);
    ASSERT_TRUE(end);
    // A closed peer is a success of zero bytes, distinct from the error an empty but open socket
    // gives.
    EXPECT_EQ(end->bytes, 0u);
}

TEST(FdPass, AnEmptyPayloadOrNoDescriptorIsRefusedBeforeSending) {
    SocketPair sockets;
    Pipe pipe;
    // On Linux a stream socket needs at least one byte of data to carry a descriptor.
    EXPECT_EQ(socket_send_fd(sockets.a.get(), {}, pipe.write.get()).error(), std::errc::invalid_argument);
    EXPECT_EQ(socket_send_fd(sockets.a.get(), bytes_of("x"), -1).error(), std::errc::invalid_argument);
}

TEST(TerminalReopen, TheDaemonsNonBlockingLeavesTheClientsDescriptionAlone) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Fd owned_master(master), owned_slave(slave);
    auto reopened = terminal_reopen_nonblocking(slave);
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_NE(::fcntl(reopened->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(reopened->get(), F_GETFD) & FD_CLOEXEC, 0);
    // O_NONBLOCK lives in the open file description, which duplicates share. Setting it on a
    // duplicate of the slave would show here; a fresh open has flags of its own.
    EXPECT_EQ(::fcntl(slave, F_GETFL) & O_NONBLOCK, 0);
    // The same terminal: a write through the new descriptor reaches the master.
    ASSERT_EQ(::write(reopened->get(), "ok", 2), 2);
    std::array<char, 8> out{};
    // No newline is sent, so the terminal's output processing has nothing to expand and two bytes
    // stay two.
    ASSERT_EQ(::read(master, out.data(), out.size()), 2);
    EXPECT_EQ(std::string_view(out.data(), 2), "ok");
    // And its reads never wait.
    char c;
    EXPECT_EQ(::read(reopened->get(), &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(TerminalReopen, SameTerminalTellsOneDeviceFromTwoAndFromAPipe) {
    int m1 = -1, s1 = -1, m2 = -1, s2 = -1;
    ASSERT_EQ(::openpty(&m1, &s1, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(::openpty(&m2, &s2, nullptr, nullptr, nullptr), 0);
    Fd om1(m1), os1(s1), om2(m2), os2(s2);
    auto again = terminal_reopen_nonblocking(s1);
    ASSERT_TRUE(again);
    Pipe pipe;
    // Two separate opens of one device must still compare equal.
    EXPECT_TRUE(same_terminal(s1, again->get()));
    EXPECT_FALSE(same_terminal(s1, s2));
    EXPECT_FALSE(same_terminal(s1, pipe.write.get()));
}

TEST(TerminalReopen, WhatIsNoTerminalIsRefused) {
    Pipe pipe;
    // An open descriptor that is no terminal and a descriptor that is not open give different
    // errors.
    EXPECT_EQ(terminal_reopen_nonblocking(pipe.read.get()).error(),
              std::errc::inappropriate_io_control_operation);
    EXPECT_EQ(terminal_reopen_nonblocking(-1).error(), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace vyn::sys::fd_pass_test
