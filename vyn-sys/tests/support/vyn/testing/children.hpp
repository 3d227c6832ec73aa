#pragma once
// Child processes started by a test to race one another over a shared file,
// and how each ended.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <vector>

namespace vyn::test_support {

// Starts `count` children at once, each running `body` with its index; a child
// exits 0 when its body returns true, 1 when it returns false. A fork that
// failed stands as -1, which `wait_children` reports without waiting (waiting
// on -1 would take any child of the test).
inline std::vector<pid_t> fork_children(int count, const std::function<bool(int)>& body) {
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        pid_t child = ::fork();
        if (child == 0) ::_exit(body(i) ? 0 : 1);
        children.push_back(child < 0 ? -1 : child);
    }
    return children;
}

// How a child ended: its exit code, 128 + the signal that ended it, or -1.
inline int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Reaps each child, in order, and gives its exit code (-1 for a fork that failed).
inline std::vector<int> wait_children(const std::vector<pid_t>& children) {
    std::vector<int> codes;
    for (pid_t child : children) {
        if (child <= 0) {
            codes.push_back(-1);
            continue;
        }
        int status = 0;
        pid_t reaped;
        do {
            reaped = ::waitpid(child, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        codes.push_back(reaped == child ? exit_code_of(status) : -1);
    }
    return codes;
}

// A pid that names no process: a child that has exited and been reaped (the
// kernel does not hand the number out again within a test's few lines).
inline std::uint32_t gone_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return static_cast<std::uint32_t>(child);
}

// This test's own pid, in the width the stores keep.
inline std::uint32_t own_pid() {
    return static_cast<std::uint32_t>(::getpid());
}

inline void expect_children_succeed(const std::vector<pid_t>& children) {
    for (int code : wait_children(children))
        EXPECT_EQ(code, 0);
}

}  // namespace vyn::test_support
