// A stop signal must be heard by a wait on any thread, even when it lands
// before the wait starts, and must not end the process while armed.
#include "vyn/sys/stop_signals.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "vyn/sys/write_all.hpp"

namespace vyn::sys {
namespace {

bool readable(int fd, int wait_ms = 0) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1;
}

void* handler_of(int sig) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    return reinterpret_cast<void*>(now.sa_handler);
}

TEST(StopSignals, RecordTheFirstSignalWakeAWriterAndDisarmCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        void* before = handler_of(sig);
        {
            auto stop = StopSignals::arm();
            ASSERT_TRUE(stop) << stop.error().message();
            auto second = StopSignals::arm();
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error().value(), EBUSY);
            EXPECT_EQ(stop->received(), 0);
            EXPECT_FALSE(readable(stop->wake_fd()));

            // Sent to the process, so any thread may take it.
            ASSERT_EQ(::kill(::getpid(), sig), 0);
            EXPECT_TRUE(readable(stop->wake_fd(), 5000));
            EXPECT_EQ(stop->received(), sig);
            EXPECT_TRUE(readable(stop->wake_fd())) << "the wake stays readable";

            // A writer to a pipe nobody reads stops at once.
            int full[2];
            ASSERT_EQ(::pipe2(full, O_CLOEXEC), 0);
            auto r = write_all_stoppable(full[1], std::string(1 << 20, 'x'), stop->wake_fd(), {});
            ::close(full[0]);
            ::close(full[1]);
            ASSERT_TRUE(r);
            EXPECT_TRUE(r->stopped);
            EXPECT_EQ(r->written, 0u);
        }
        EXPECT_EQ(handler_of(sig), before);
        auto again = StopSignals::arm();
        EXPECT_TRUE(again) << "disarmed, it can be armed again";
    }
}

TEST(StopSignals, TheSameSignalTwiceEndsTheProcess) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto stop = StopSignals::arm();
        if (!stop) ::_exit(2);
        ::raise(SIGTERM);
        if (stop->received() != SIGTERM) ::_exit(3);
        ::raise(SIGTERM);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace vyn::sys
