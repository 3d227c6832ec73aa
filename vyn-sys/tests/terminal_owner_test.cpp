/*
 * Runs two programs on separate pseudo-terminals and asks process_on_terminal about each pid
 * against the first terminal's device. Both are killed and reaped before the last checks, which
 * need a pid that no longer names a process.
 */
#include "vyn/sys/terminal_owner.hpp"

#include <csignal>

#include <unistd.h>

#include <gtest/gtest.h>

#include "vyn/sys/pty.hpp"
#include "vyn/sys/term_child.hpp"

namespace vyn::sys {
namespace {

// A program started on a pseudo-terminal has it as its controlling terminal
// and on its descriptors; this process, and one that is gone, have not.
TEST(TerminalOwner, AProgramOnAPseudoTerminalIsSeenOnItAndNoOtherIs) {
    // The exec keeps the shell's pid, so the pid returned by the spawn is that of the sleep
    // itself.
    PtySpawnRequest request{
        "/bin/sh", {"sh", "-c", "exec sleep 60"}, {"PATH=/usr/bin:/bin"}, std::nullopt, {24, 80}};
    auto spawned = pty_spawn(request);
    ASSERT_TRUE(spawned.has_value());
    const auto device = pty_slave_device(spawned->master.fd());
    ASSERT_TRUE(device.has_value());
    EXPECT_TRUE(process_on_terminal(static_cast<std::uint32_t>(spawned->pid), *device));
    EXPECT_FALSE(process_on_terminal(static_cast<std::uint32_t>(::getpid()), *device));

    PtySpawnRequest other_request = request;
    // Started while the first terminal is still open, so the kernel cannot give both the same
    // device.
    auto other = pty_spawn(other_request);
    ASSERT_TRUE(other.has_value());
    const auto other_device = pty_slave_device(other->master.fd());
    ASSERT_TRUE(other_device.has_value());
    EXPECT_NE(*other_device, *device);
    EXPECT_FALSE(process_on_terminal(static_cast<std::uint32_t>(other->pid), *device));

    // Without the reap a killed child would remain as a zombie under its pid.
    for (int pid : {spawned->pid, other->pid}) {
        (void)child_signal_group(pid, SIGKILL);
        (void)child_reap(pid);
    }
    EXPECT_FALSE(process_on_terminal(static_cast<std::uint32_t>(spawned->pid), *device));
    EXPECT_FALSE(process_on_terminal(0, *device));
    EXPECT_FALSE(pty_slave_device(-1).has_value());
}

}  // namespace
}  // namespace vyn::sys
