#pragma once
// Ending the process tree of a session whose client is dead, but only when the
// process is provably the one the session started: its start stamp must equal
// the one recorded at spawn. A reused pid (another start stamp) is left alone,
// and so is a process whose identity cannot be proven (no recorded stamp, or a
// stamp that cannot be read): killing on a guess could end a stranger's tree.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace vyn::broker {

// What the process table says of a pid now.
struct BirthGone {};
struct BirthObserved {
    std::uint64_t start = 0;
};
struct BirthUnknown {};
using ProcessBirth = std::variant<BirthGone, BirthObserved, BirthUnknown>;

// The probes a reap and the dead-client test use; the defaults ask the system.
struct ProcessProbe {
    std::function<ProcessBirth(std::uint32_t pid)> birth_observe;
    std::function<void(std::uint32_t pid)> tree_terminate;
    std::function<bool(std::uint32_t pid)> alive;
    std::function<bool(std::uint32_t pid)> has_live_descendant;
};
const ProcessProbe& system_process_probe();
ProcessBirth process_birth_observe(std::uint32_t pid);

struct ReapReaped {};
struct ReapKilled {};
struct ReapRecycled {
    std::uint64_t recorded = 0;
    std::uint64_t observed = 0;
};
struct ReapDeclined {
    std::string reason;  // "pid-unknown" or "identity-unproven"
};
using ZombieReapOutcome = std::variant<ReapReaped, ReapKilled, ReapRecycled, ReapDeclined>;

ZombieReapOutcome zombie_reap(std::optional<std::uint32_t> pid, std::optional<std::uint64_t> recorded_start,
                              const ProcessProbe& probe = system_process_probe());

}  // namespace vyn::broker
