// The one-line report of a failed operation on a hosted shell, shared by the
// `vyn shell` verbs (`cmd` with the label "SHELL_CMD", `relink` with
// "SHELL_RELINK").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vyn::cli {

// Why a process that outlived a shell's close could not be called stopped.
enum class SurvivorReason {
    Ours,       // its pid and start stamp still match the binary launched
    Unstamped,  // a process holds the pid and the record has no start stamp
    Unproven,   // the process could not be identified
};
std::string_view survivor_reason_text(SurvivorReason reason);

struct ShellOpError {
    enum class Kind {
        NoShell,
        AdapterUnregistered,  // text: the adapter
        ReceiptUnsupported,
        NoLink,
        Refused,  // text: the detail
        Failed,   // text: the detail
        AlreadyOnline,
        RelinkForceEphemeral,
        RelinkForceSurvivor,  // pid, reason
        NeedsApproval,        // text: the gated operation
    } kind = Kind::Failed;
    std::string text{};
    std::uint32_t pid = 0;
    SurvivorReason reason = SurvivorReason::Unproven;
};

// The line, without its line break.
std::string shell_op_error_line(std::string_view label, std::string_view reference, std::string_view owner,
                                const ShellOpError& error);

// Prints the line on standard error; 1.
int report_shell_op_error(std::string_view label, std::string_view reference, std::string_view owner,
                          const ShellOpError& error);

}  // namespace vyn::cli
