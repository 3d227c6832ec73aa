// The failure lines of the shell verbs. Each names the command that gets the
// user out of it, since the failure usually means the instance is in a state
// the verb cannot change on its own.
#include "vyn/cli/handlers/shell/op_error.hpp"

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"

namespace vyn::cli {

std::string_view survivor_reason_text(SurvivorReason reason) {
    switch (reason) {
        case SurvivorReason::Ours:
            return "the pid+birth pair still matches the binary we launched — it outlived the close";
        case SurvivorReason::Unstamped:
            return "a process holds that pid and the record carries no birth stamp, so a survivor and a "
                   "recycled pid cannot be told apart";
        case SurvivorReason::Unproven:
            break;
    }
    return "the process could not be identified (no process table, or an unreadable start time) — nothing "
           "is claimed about that pid";
}

std::string shell_op_error_line(std::string_view label, std::string_view reference, std::string_view owner,
                                const ShellOpError& error) {
    using Kind = ShellOpError::Kind;
    switch (error.kind) {
        case Kind::NoShell:
            return fmt::format("NO_SHELL:{}: no such instance for {}", reference, owner);
        case Kind::AdapterUnregistered:
            return fmt::format(
                "SHELL_ADAPTER_UNREGISTERED:{}: adapter {} is not registered/active (vyn adapter add)",
                reference, error.text);
        case Kind::ReceiptUnsupported:
            return fmt::format("SHELL_RECEIPT_UNSUPPORTED:{}: command_receipt=http is not implemented yet",
                               reference);
        case Kind::NoLink:
            return fmt::format("NO_LINK:{}: no link token parked (instance never launched)", reference);
        case Kind::Refused:
            return fmt::format("{}_REFUSED:{}: {}", label, reference, error.text);
        case Kind::Failed:
            break;
        case Kind::AlreadyOnline:
            return fmt::format(
                "SHELL_ALREADY_ONLINE:{}: relink is the online switch — nothing to do (pass --force to stop "
                "the "
                "running binary and relink it)",
                reference);
        case Kind::RelinkForceEphemeral:
            return fmt::format(
                "SHELL_RELINK_FORCE_EPHEMERAL:{0}: this instance is ephemeral — its close IS its teardown "
                "(perch "
                "+ spool history erased, mint slot freed), so --force would destroy the instance it was "
                "asked to "
                "restart. Nothing was stopped and nothing was erased. To replace it: `vyn shell teardown "
                "{0}` "
                "then `vyn shell spawn <adapter>` (a NEW canonical id); to keep this instance, leave it "
                "running.",
                reference);
        case Kind::RelinkForceSurvivor:
            return fmt::format(
                "SHELL_RELINK_FORCE_SURVIVOR:{}: the link was closed but pid={} was not proven stopped — {}. "
                "The "
                "relaunch is REFUSED (a second binary for one instance would be unreachable through the "
                "retired "
                "token and invisible to the record); the instance is now offline and re-linkable once that "
                "process is gone.",
                reference, error.pid, survivor_reason_text(error.reason));
        case Kind::NeedsApproval:
            return fmt::format("{}_NEEDS_APPROVAL:{}: op '{}' is gated — approve on the shell's node", label,
                               reference, error.text);
    }
    return fmt::format("{}_FAIL:{}: {}", label, reference, error.text);
}

int report_shell_op_error(std::string_view label, std::string_view reference, std::string_view owner,
                          const ShellOpError& error) {
    (void)proto::emit_line(shell_op_error_line(label, reference, owner, error));
    return 1;
}

}  // namespace vyn::cli
