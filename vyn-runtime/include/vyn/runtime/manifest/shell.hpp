#pragma once
// `[shell]`: the body of a shell adapter, a driven surface that the daemon
// launches for an owner endpoint: how an instance is spawned, closed and woken,
// the gates on spawning it, its command, sensory and drive vocabularies and its
// tunnel. Read for any adapter kind; validation refuses it on a harness.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "vyn/runtime/manifest/drive.hpp"
#include "vyn/runtime/manifest/enums.hpp"
#include "vyn/runtime/manifest/sensory.hpp"
#include "vyn/runtime/manifest/shell_capability.hpp"
#include "vyn/runtime/manifest/tunnel.hpp"
#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

// A field that is not set differs from every value that can be written:
// `broadcast` unset is not `none`, and `max_instances_per_owner` unset is no
// ceiling, while 0 is a ceiling of nothing.
struct Shell {
    std::string spawn;                                     // the command template launched for each instance
    bool ephemeral = false;                                // no offline perch, no history
    std::optional<Broadcast> broadcast;                    // unset: offered nowhere
    std::optional<CommandReceipt> command_receipt;         // unset: behaves as relay
    std::optional<std::string> pre_close;                  // sent to the program when its link breaks
    std::optional<std::uint64_t> close_timeout_ms;         // grace after `pre_close` before a force-close
    bool persistent = false;                               // online whenever its owner is
    std::optional<std::string> wake_command;               // run while offline; its exit revives the shell
    bool can_shutdown = false;                             // pre-consent to suspend its owner
    ShellApproval require_approval = ShellApproval::None;  // the spawn gate, a floor
    std::optional<std::uint32_t> max_instances_per_owner;
    OverCap over_cap = OverCap::Reject;                                // what a spawn at the ceiling does
    std::map<std::string, ShellCapability, std::less<>> capabilities;  // by op name
    Sensory sensory;
    Drive drive;
    Tunnel tunnel;

    friend bool operator==(const Shell&, const Shell&) = default;
};

// What an absent `over_cap` gives.
constexpr OverCap default_over_cap() {
    return OverCap::Reject;
}

// `spawn` is required, in both forms; in the array form every later element
// may be left off.
Read<Shell> read_shell(const Value& v);

}  // namespace vyn::runtime::manifest
