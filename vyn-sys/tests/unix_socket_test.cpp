#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "vyn/sys/unix_socket.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::sys::unix_socket_test {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

TEST(UnixSocket, RuntimeDirectoryComesFromTheEnvironmentOrTmp) {
    TempDir tmp;
    const auto& base = tmp.path;
    {
        ScopedEnv env("XDG_RUNTIME_DIR", base.c_str());
        auto dir = private_runtime_dir();
        ASSERT_TRUE(dir.has_value());
        EXPECT_EQ(*dir, base / "vyn");
        struct stat st {};
        ASSERT_EQ(::stat(dir->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(socket_path("a.sock").value(), base / "vyn" / "a.sock");
    }
    for (const char* unset_or_empty : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv env("XDG_RUNTIME_DIR", unset_or_empty);
        auto dir = private_runtime_dir();
        ASSERT_TRUE(dir.has_value()) << dir.error().message();
        EXPECT_EQ(*dir, std::filesystem::path("/tmp") / ("vyn-" + std::to_string(::geteuid())));
    }
}

TEST(UnixSocket, SocketPathChecksNameAndLength) {
    TempDir tmp;
    const auto& base = tmp.path;
    ScopedEnv env("XDG_RUNTIME_DIR", base.c_str());
    EXPECT_EQ(socket_path("").error(), std::errc::invalid_argument);
    EXPECT_EQ(socket_path("..").error(), std::errc::invalid_argument);
    EXPECT_EQ(socket_path("/x/y.sock").value(), std::filesystem::path("/x/y.sock"));
    std::string at_limit = "/" + std::string(106, 'p');  // 107 bytes
    EXPECT_TRUE(socket_path(at_limit).has_value());
    EXPECT_EQ(socket_path(at_limit + "p").error(), std::errc::filename_too_long);
}

TEST(UnixSocket, OwnUserConnectsAndBothBuffersArriveInOrder) {
    TempDir tmp;
    const auto& base = tmp.path;
    auto path = base / "s.sock";
    auto listener = UnixListener::bind(path);
    ASSERT_TRUE(listener.has_value());
    std::optional<std::expected<SocketFd, std::error_code>> accepted;
    std::thread t([&] { accepted = listener->accept_same_user(); });
    auto client = unix_connect(path);
    t.join();
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(accepted->has_value());
    EXPECT_EQ(socket_peer_uid(client->get()).value(), ::geteuid());
    EXPECT_NE(::fcntl(client->get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl((*accepted)->get(), F_GETFD) & FD_CLOEXEC, 0);

    std::string head = "head:", body(300'000, 'b');
    std::thread writer([&] {
        EXPECT_TRUE(
            socket_write_all(client->get(), std::as_bytes(std::span(head)), std::as_bytes(std::span(body))));
    });
    std::string got;
    std::vector<std::byte> buf(65536);
    while (got.size() < head.size() + body.size()) {
        auto n = socket_read((*accepted)->get(), buf);
        ASSERT_TRUE(n.has_value());
        ASSERT_GT(*n, 0u);
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    writer.join();
    EXPECT_EQ(got, head + body);

    socket_shutdown(client->get());
    EXPECT_EQ(socket_read((*accepted)->get(), buf).value(), 0u);
}

// The calling thread's voluntary context switches: each one a sleep it woke from.
long own_sleeps() {
    std::ifstream status("/proc/thread-self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    return -1;
}

// Whether thread `tid` of this process sleeps; false once `bound` passes first.
bool sleeping_within(pid_t tid, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') return true;
        std::this_thread::yield();
    }
    return false;
}

// A connection that asked and waits for the answer sleeps until bytes come:
// the peer reading what it asked does not wake it (a blocking recv woke once
// per request taken, for the send space each one freed).
TEST(UnixSocket, WaitingReaderSleepsWhileThePeerTakesItsRequests) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    SocketFd asker(ends[0]), server(ends[1]);
    constexpr int requests = 32;
    for (int i = 0; i < requests; ++i) {
        const std::byte one{static_cast<unsigned char>('a' + i % 26)};
        ASSERT_TRUE(socket_write_all(asker.get(), std::span(&one, 1)));
    }
    std::atomic<pid_t> reader_tid{0};
    long woke = -1;
    std::optional<std::expected<std::size_t, std::error_code>> answer;
    std::thread reader([&] {
        const long before = own_sleeps();
        reader_tid = ::gettid();
        std::byte buf[8];
        answer = socket_read(asker.get(), buf);
        woke = own_sleeps() - before;
    });
    while (reader_tid.load() == 0)
        std::this_thread::yield();
    ASSERT_TRUE(sleeping_within(reader_tid, std::chrono::seconds(30)));
    for (int i = 0; i < requests; ++i) {
        std::byte got[1];
        ASSERT_EQ(socket_read(server.get(), got).value(), 1u);
        // A reader woken by the read above is asleep again before the next.
        ASSERT_TRUE(sleeping_within(reader_tid, std::chrono::seconds(30)));
    }
    const std::byte reply{'!'};
    ASSERT_TRUE(socket_write_all(server.get(), std::span(&reply, 1)));
    reader.join();
    ASSERT_TRUE(answer && answer->has_value());
    EXPECT_EQ(**answer, 1u);
    // One sleep for the answer; a few to spare for what the test itself does.
    EXPECT_LE(woke, 4) << "the waiting reader woke for the requests the peer took";
}

// A read blocked on a socket ends, with end of stream, when that socket is
// shut down from another thread: a server stops its connections this way.
TEST(UnixSocket, ShutdownEndsABlockedRead) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    SocketFd mine(ends[0]), peer(ends[1]);
    std::atomic<pid_t> reader_tid{0};
    std::optional<std::expected<std::size_t, std::error_code>> got;
    std::thread reader([&] {
        reader_tid = ::gettid();
        std::byte buf[8];
        got = socket_read(mine.get(), buf);
    });
    while (reader_tid.load() == 0)
        std::this_thread::yield();
    ASSERT_TRUE(sleeping_within(reader_tid, std::chrono::seconds(30)));
    socket_shutdown(mine.get());
    reader.join();
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, 0u);
}

// A stopped server takes its name away at once, and never a newer server's.
TEST(UnixSocket, ListenerRemovesOnlyItsOwnName) {
    TempDir tmp;
    auto path = tmp.path / "s.sock";
    auto bound = UnixListener::bind(path);
    ASSERT_TRUE(bound.has_value());
    std::optional<UnixListener> first(std::move(*bound));
    first->shutdown();
    first->remove_name();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(unix_connect(path).error(), std::errc::no_such_file_or_directory);

    auto rebound = UnixListener::bind(path);
    ASSERT_TRUE(rebound.has_value());
    std::optional<UnixListener> second(std::move(*rebound));
    first->remove_name();
    first.reset();  // the destructor would remove it too
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(unix_connect(path).has_value());
    second.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace vyn::sys::unix_socket_test
