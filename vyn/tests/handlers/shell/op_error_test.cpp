// Every failure line of the shell verbs, and that the report is one line on
// standard error with exit code 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyn/cli/handlers/shell/op_error.hpp"

namespace vyn::cli::shell_op_error_test {
namespace {

using Kind = ShellOpError::Kind;

TEST(ShellOpError, EachKindHasItsLine) {
    struct Case {
        std::string label;
        ShellOpError error;
        std::string line;
    };
    const std::vector<Case> cases{
        {"SHELL_CMD", {Kind::NoShell}, "NO_SHELL:sh1: no such instance for alice"},
        {"SHELL_CMD",
         {Kind::AdapterUnregistered, "bash"},
         "SHELL_ADAPTER_UNREGISTERED:sh1: adapter bash is not registered/active (vyn adapter add)"},
        {"SHELL_CMD",
         {Kind::ReceiptUnsupported},
         "SHELL_RECEIPT_UNSUPPORTED:sh1: command_receipt=http is not implemented yet"},
        {"SHELL_CMD", {Kind::NoLink}, "NO_LINK:sh1: no link token parked (instance never launched)"},
        {"SHELL_CMD", {Kind::Refused, "vocabulary says no"}, "SHELL_CMD_REFUSED:sh1: vocabulary says no"},
        {"SHELL_RELINK",
         {Kind::Refused, "vocabulary says no"},
         "SHELL_RELINK_REFUSED:sh1: vocabulary says no"},
        {"SHELL_RELINK", {Kind::Failed, "spool locked"}, "SHELL_RELINK_FAIL:sh1: spool locked"},
        {"SHELL_RELINK",
         {Kind::AlreadyOnline},
         "SHELL_ALREADY_ONLINE:sh1: relink is the online switch — nothing to do (pass --force to stop the "
         "running "
         "binary and relink it)"},
        {"SHELL_RELINK",
         {Kind::RelinkForceEphemeral},
         "SHELL_RELINK_FORCE_EPHEMERAL:sh1: this instance is ephemeral — its close IS its teardown (perch + "
         "spool "
         "history erased, mint slot freed), so --force would destroy the instance it was asked to restart. "
         "Nothing was stopped and nothing was erased. To replace it: `vyn shell teardown sh1` then `vyn "
         "shell "
         "spawn <adapter>` (a NEW canonical id); to keep this instance, leave it running."},
        {"SHELL_RELINK",
         {Kind::NeedsApproval, "deploy"},
         "SHELL_RELINK_NEEDS_APPROVAL:sh1: op 'deploy' is gated — approve on the shell's node"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell_op_error_line(c.label, "sh1", "alice", c.error), c.line);

    const std::vector<std::pair<SurvivorReason, std::string>> reasons{
        {SurvivorReason::Ours,
         "the pid+birth pair still matches the binary we launched — it outlived the close"},
        {SurvivorReason::Unstamped,
         "a process holds that pid and the record carries no birth stamp, so a survivor and a recycled pid "
         "cannot be told apart"},
        {SurvivorReason::Unproven,
         "the process could not be identified (no process table, or an unreadable start time) — nothing is "
         "claimed about that pid"},
    };
    for (const auto& [reason, text] : reasons) {
        ShellOpError survivor{Kind::RelinkForceSurvivor, {}, 4242, reason};
        EXPECT_EQ(
            shell_op_error_line("SHELL_RELINK", "sh1", "alice", survivor),
            "SHELL_RELINK_FORCE_SURVIVOR:sh1: the link was closed but pid=4242 was not proven stopped — " +
                text +
                ". The relaunch is REFUSED (a second binary for one instance would be unreachable through "
                "the retired token and invisible to the record); the instance is now offline and "
                "re-linkable once that process is gone.");
    }
}

TEST(ShellOpError, ReportIsOneLineOnStandardErrorAndExitOne) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // A detail with a line break in it still makes one line.
    const int code = report_shell_op_error("SHELL_CMD", "sh1", "alice", {Kind::Failed, "first\nsecond"});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, "SHELL_CMD_FAIL:sh1: first\\nsecond\n");
}

}  // namespace
}  // namespace vyn::cli::shell_op_error_test
