// A daemon's standard streams, checked in a forked child so the test
// runner's own streams stay as they are.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vyn/sys/console.hpp"

namespace vyn::sys {
namespace {

bool is_dev_null(int fd) {
    struct stat st {
    }, null_st{};
    return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null_st) == 0 && st.st_rdev == null_st.st_rdev &&
           S_ISCHR(st.st_mode);
}

// Runs `body` in a child; its exit status says whether the checks held.
int in_child(int (*body)()) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Console, PipedStderrIsSeenAndTheStreamsGoToDevNull) {
    EXPECT_EQ(in_child([] {
                  int fds[2];
                  if (::pipe(fds) != 0 || ::dup2(fds[1], 2) < 0) return 1;
                  if (!stderr_is_pipe()) return 2;
                  if (!null_std_streams()) return 3;
                  if (stderr_is_pipe()) return 4;
                  for (int fd : {0, 1, 2})
                      if (!is_dev_null(fd)) return 5;
                  // The copies stay open across exec: children share them.
                  if (::fcntl(2, F_GETFD) & FD_CLOEXEC) return 6;
                  return 0;
              }),
              0);
}

TEST(Console, DetachingWithoutATerminalKeepsTheSession) {
    EXPECT_EQ(in_child([] {
                  if (::setsid() < 0) return 1;  // a session with no terminal, as a detached launch leaves it
                  pid_t before = ::getsid(0);
                  if (!detach_from_terminal()) return 2;
                  if (::getsid(0) != before) return 3;
                  return is_dev_null(2) ? 0 : 4;
              }),
              0);
}

}  // namespace
}  // namespace vyn::sys
