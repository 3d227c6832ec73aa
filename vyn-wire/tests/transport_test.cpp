/*
 * Exercises the transport over real Unix-domain sockets: where a name lives, who may listen or
 * connect, what happens to leftover files, and how streams behave once connected. Each test first
 * makes a TempRuntime, which points XDG_RUNTIME_DIR at a private directory, because bare names are
 * resolved there; it is declared first so that it outlives the listeners and streams. Where a test
 * needs both ends at once, `accept` runs on a second thread. Tests that need a foreign user fork a
 * child that becomes uid 65534, and skip themselves unless run as root.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::wire {
namespace {

using testing::connected_pair;
using testing::TempRuntime;
using namespace std::chrono_literals;

constexpr std::string_view name = "vyn-daemon-broker-0123456789abcdef.sock";

TEST(Transport, NameLivesInThePrivateRuntimeDirectory) {
    TempRuntime rt;
    auto listener = transport_listen(name);
    ASSERT_TRUE(listener.has_value()) << listener.error().text();
    EXPECT_EQ(listener->path(), rt.dir() / "vyn" / std::string(name));
    struct stat st {};
    ASSERT_EQ(::stat((rt.dir() / "vyn").c_str(), &st), 0);
    // The mask drops the file-type bits that stat also reports. Listening created the directory,
    // with access for its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second server under the same name is refused while the first is alive.
    auto second = transport_listen(name);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, IoError::Kind::AddrInUse);
}

TEST(Transport, ConnectingToAnAbsentNameFailsAtOnce) {
    TempRuntime rt;
    auto start = std::chrono::steady_clock::now();
    auto got = transport_connect(name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, IoError::Kind::NotFound);
    { auto gone = transport_listen(name); }  // a server that came and went
    EXPECT_FALSE(transport_connect(name).has_value());
    // One limit for both failed connects: neither the missing name nor the one whose server has
    // left may lead to waiting or retrying.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Transport, StaleSocketFileIsReplacedAndRemovedWithItsListener) {
    TempRuntime rt;
    auto path = rt.dir() / "vyn" / std::string(name);
    {
        auto first = transport_listen(name);
        ASSERT_TRUE(first.has_value());
        // Simulate a server that died without cleaning up: a copy of the file stays.
        ASSERT_TRUE(std::filesystem::exists(path));
    }
    // The listener removed its file when it went out of scope.
    EXPECT_FALSE(std::filesystem::exists(path));
    // A bound but closed socket left at the path (what a killed server leaves).
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // Closing a bound socket does not delete its file, so the path stays occupied with nobody
    // behind it. A plain bind there would fail with EADDRINUSE.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    // Listening has to tell this dead file from a live server's, which is refused with AddrInUse,
    // and put a new socket in its place. The connection below proves that the new one is
    // reachable.
    auto again = transport_listen(name);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    std::thread acceptor([&] { EXPECT_TRUE(again->accept().has_value()); });
    EXPECT_TRUE(transport_connect(name).has_value());
    acceptor.join();
}

TEST(Transport, DifferentNamesAreDifferentSockets) {
    TempRuntime rt;
    auto a = transport_listen("vyn-daemon-broker-aaaaaaaaaaaaaaaa.sock");
    auto b = transport_listen("vyn-daemon-broker-bbbbbbbbbbbbbbbb.sock");
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
}

TEST(Transport, PathsBeyondTheSocketAddressLimitAreRefused) {
    TempRuntime rt;
    // 5 bytes of "/tmp/", 101 of 'd' and 5 of ".sock" make 111, more than the 108 that `sun_path`
    // holds on Linux. The path must be refused, not shortened, since a cut path would name another
    // socket.
    std::string deep = fmt::format("/tmp/{}.sock", std::string(101, 'd'));  // 111 bytes
    auto got = transport_listen(deep);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, std::errc::filename_too_long);
    EXPECT_FALSE(transport_connect(deep).has_value());
}

TEST(Transport, RuntimeDirectoryOpenToOthersOrOwnedByAnotherUserIsRefused) {
    TempRuntime rt;
    auto dir = rt.dir() / "vyn";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    // mkdir's mode is reduced by the umask, so chmod sets the exact 0755 that the test relies on.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    auto open_dir = transport_listen(name);
    ASSERT_FALSE(open_dir.has_value());
    EXPECT_EQ(open_dir.error().kind, IoError::Kind::PermissionDenied);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    // Giving a directory away needs root; other users skip this part. The mode is 0700 by now, so
    // the owner is the only thing left to object to.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        auto foreign = transport_listen(name);
        ASSERT_FALSE(foreign.has_value());
        EXPECT_EQ(foreign.error().kind, IoError::Kind::PermissionDenied);
        ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    }
    // This removes an empty directory only and throws otherwise, so the refused attempts must have
    // left no file behind.
    std::filesystem::remove(dir);
    // The link leads to a directory the test itself made, yet a link in place of the runtime
    // directory is still refused.
    std::filesystem::create_directory_symlink(rt.dir(), dir);
    EXPECT_FALSE(transport_listen(name).has_value());
}

TEST(Transport, PeerClosingEndsABlockedRead) {
    TempRuntime rt;
    auto [client, server] = connected_pair();
    auto reader = std::async(std::launch::async, [&] { return read_frame(server); });
    // Gives the reader time to block in `read_frame`, so that the close has to wake it.
    std::this_thread::sleep_for(50ms);
    { Stream gone = std::move(client); }
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    auto got = reader.get();
    ASSERT_FALSE(got.has_value());
    // The stream ended before a frame began, and this is reported as an error rather than as an
    // empty frame.
    EXPECT_EQ(got.error().kind, IoError::Kind::UnexpectedEof);
}

TEST(Transport, HalvesWorkFromTwoThreads) {
    TempRuntime rt;
    auto [client, server] = connected_pair();
    // The server's stream becomes a receiving and a sending end, both used by the echo thread
    // while the main thread drives the client.
    auto [recv, send] = split(std::move(server));
    std::thread echo([&] {
        for (int i = 0; i < 100; ++i) {
            auto in = read_frame(recv);
            ASSERT_TRUE(in.has_value());
            ASSERT_TRUE(write_frame(send, *in).has_value());
        }
    });
    // Strict turns: each number must come back before the next is sent, so a lost, repeated or
    // reordered frame shows up as a wrong payload.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(write_frame(client, envelope_new("n", i)).has_value());
        EXPECT_EQ(read_frame(client)->payload, Json(i));
    }
    echo.join();
}

// In a forked child: become uid 65534 and run `body`; the exit status is its answer.
int as_nobody(const std::function<int()>& body) {
    // The child works on a copy of the test's memory: `body` can read what it captured, but a
    // gtest check inside it would not reach the parent. Its answer travels as the exit status
    // alone.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first, because after giving up root the process may no longer change it.
        // Status 90 marks a failed switch, apart from the answers of `body`.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 99 stands for a child that did not exit by itself, such as one killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// The path and its terminating zero must fit into `sun_path`; the copy does not check the length.
sockaddr_un address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    return addr;
}

TEST(Transport, ServerRefusesAnotherUserBeforeReadingAByte) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempRuntime rt;

    // Through the private directory another user cannot even reach the socket.
    auto guarded = transport_listen(name);
    ASSERT_TRUE(guarded.has_value());
    auto guarded_addr = address_of(guarded->path());
    EXPECT_EQ(as_nobody([&] {
                  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&guarded_addr), sizeof guarded_addr);
                  // EACCES comes from the 0700 directory on the way to the socket, before the
                  // listener is involved.
                  return rc != 0 && errno == EACCES ? 0 : 1;
              }),
              0);

    // With the socket reachable, the listener itself refuses the stranger: it
    // closes the connection unread, and goes on to accept its own user.
    auto open_dir = rt.dir() / "open";
    std::filesystem::create_directory(open_dir);
    // Connecting needs search permission on each directory of the path and write permission on the
    // socket file, so all three are opened here and below. What remains is the listener's own
    // check of the peer.
    std::filesystem::permissions(open_dir, std::filesystem::perms::all);
    std::filesystem::permissions(rt.dir(), std::filesystem::perms::all);
    auto listener = transport_listen((open_dir / "s.sock").string());
    ASSERT_TRUE(listener.has_value());
    std::filesystem::permissions(open_dir / "s.sock", std::filesystem::perms::all);
    // One accept stays pending through both connections: it must pass over the stranger and return
    // the test's own client.
    auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });

    auto addr = address_of(open_dir / "s.sock");
    int child = as_nobody([&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // This connect succeeds even for a stranger, because the kernel queues the connection
        // before the server sees it. The refusal shows later, in the recv.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
        // A hello the server must never read; then the server's close shows as
        // end of stream (or a reset, since the bytes went unread).
        const char frame[] = "\0\0\0\x02{}";
        (void)::send(fd, frame, sizeof frame - 1, MSG_NOSIGNAL);
        char byte;
        ssize_t n = ::recv(fd, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 3;
    });
    EXPECT_EQ(child, 0);
    EXPECT_EQ(accepted.wait_for(100ms), std::future_status::timeout)
        << "a stranger's connection was accepted";

    auto own = transport_connect((open_dir / "s.sock").string());
    ASSERT_TRUE(own.has_value());
    ASSERT_EQ(accepted.wait_for(2s), std::future_status::ready);
    auto stream = accepted.get();
    ASSERT_TRUE(stream.has_value());
    // The hello exchange proves that the accepted stream belongs to this client and carries data.
    ASSERT_TRUE(send_hello(*own, Role::Brain).has_value());
    EXPECT_TRUE(recv_hello(*stream, Role::Brain).has_value());
}

TEST(Transport, ClientRefusesAServerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempRuntime rt;
    auto open_dir = rt.dir() / "open";
    std::filesystem::create_directory(open_dir);
    std::filesystem::permissions(open_dir, std::filesystem::perms::all);
    std::filesystem::permissions(rt.dir(), std::filesystem::perms::all);
    auto path = open_dir / "s.sock";
    auto addr = address_of(path);
    // The child writes a byte here once it listens, so the parent does not try to connect before
    // the socket exists.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
            ::_exit(91);
        (void)::write(ready[1], "r", 1);
        // Keeps accepting until killed, so that a failed connect below can't be blamed on a server
        // that was gone.
        for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c >= 0) ::close(c);
        }
    }
    char r;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    auto got = transport_connect(path.string());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_FALSE(got.has_value());
    // Root is not held back by file permissions, so the refusal comes from the client's check of
    // who runs the server.
    EXPECT_EQ(got.error().kind, IoError::Kind::PermissionDenied);
}

}  // namespace
}  // namespace vyn::wire
