// write_all must deliver every byte, even past a pipe's buffer, and turn a
// vanished reader into an error value instead of a dead process.
#include "vyn/sys/write_all.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <string>
#include <thread>

namespace {

TEST(WriteAll, DeliversMoreThanOnePipeBuffer) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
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
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(got, big);
}

TEST(WriteAll, ClosedReaderIsAnErrorValue) {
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

}  // namespace
