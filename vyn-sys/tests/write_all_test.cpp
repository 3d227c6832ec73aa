// write_all must deliver every byte, even past a pipe's buffer, and turn a
// vanished reader into an error value instead of a dead process.
#include "vyn/sys/write_all.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace {

TEST(WriteAll, DeliversMoreThanOnePipeBuffer) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // At 1 MiB this is far more than a pipe holds by default (64 KiB on Linux), so the write can
    // finish only while the reader drains it. The different last byte shows that the tail arrived.
    std::string big(1 << 20, 'x');
    big.back() = 'y';
    std::string got;
    std::thread reader([&] {
        char buf[8192];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(vyn::sys::write_all(fds[1], big).has_value());
    // Closing the write end gives the reader its end of file. Joining before this close would wait
    // forever.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(got, big);
}

TEST(WriteAll, ClosedReaderIsAnErrorValue) {
    // By default SIGPIPE kills the process before write can return EPIPE. The setting is
    // process-wide and stays in force after this test.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    auto r = vyn::sys::write_all(fds[1], "line\n");
    close(fds[1]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::error_code(EPIPE, std::system_category()));
}

TEST(WriteAll, BadDescriptorIsAnErrorValue) {
    auto r = vyn::sys::write_all(-1, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value(), EBADF);
}

// A pipe whose reader has stopped reading: the stoppable writer must hear the
// wake while it waits for room, having told its caller before the wait.
TEST(WriteAllStoppable, StopsWhileWaitingForRoomAndSaysSoBeforeTheWait) {
    int out[2], wake[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(wake, O_CLOEXEC), 0);
    const std::string big(1 << 20, 'x');
    int waits = 0;
    // The delay gives the writer time to fill the pipe and start waiting before the wake byte
    // comes.
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(write(wake[1], "!", 1), 1);
    });
    auto r = vyn::sys::write_all_stoppable(out[1], big, wake[0], [&] { ++waits; });
    waker.join();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->stopped);
    // Nobody drains the pipe, so room never returns and the one wait lasts until the wake.
    EXPECT_EQ(waits, 1);
    // What it reports written is what the pipe holds.
    std::size_t held = 0;
    char buf[65536];
    // The write end is still open, so a blocking read on the emptied pipe would never return.
    // Non-blocking, it fails once the pipe is empty and the loop ends.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        held += static_cast<std::size_t>(n);
    EXPECT_EQ(r->written, held);
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, big.size());
    for (int fd : {out[0], out[1], wake[0], wake[1]})
        close(fd);
}

TEST(WriteAllStoppable, WritesEverythingToAReaderAndFailsOnAClosedOne) {
    std::signal(SIGPIPE, SIG_IGN);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    std::string big(1 << 20, 'x');
    big.back() = 'y';
    std::string got;
    std::thread reader([&] {
        char buf[8192];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
    });
    // With no wake descriptor and an empty callback, nothing can stop the call early, so it has to
    // write everything, waiting for the reader whenever the pipe is full.
    auto r = vyn::sys::write_all_stoppable(out[1], big, -1, {});
    close(out[1]);
    reader.join();
    close(out[0]);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->stopped);
    EXPECT_EQ(r->written, big.size());
    EXPECT_EQ(got, big);

    int gone[2];
    ASSERT_EQ(pipe(gone), 0);
    // The read end is closed before the write starts, so the failure doesn't depend on timing.
    close(gone[0]);
    auto closed = vyn::sys::write_all_stoppable(gone[1], "line\n", -1, {});
    close(gone[1]);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), std::error_code(EPIPE, std::system_category()));
}

}  // namespace
