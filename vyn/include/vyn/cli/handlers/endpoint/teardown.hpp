// Ending the session the broker hosts for an endpoint, within a bound, and the
// words that report a session that outlived it. `vyn endpoint stop`,
// `vyn endpoint shutdown`, the forced purge and the picker share them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vyn::cli {

// How long a stop or shutdown waits for the hosted session to leave the
// broker's list, and how often it asks.
inline constexpr std::chrono::milliseconds teardown_bound{15'000};
inline constexpr std::chrono::milliseconds teardown_poll{100};

// The tag words are part of the record: 0 and 1 are a survivor without and
// with a known root pid.
enum class KillTag : std::uint32_t {
    SurvivedPidUnknown = 0,
    Survived = 1,
    NotHosted = 2,
    NoBrokerSession = 3,
    Gone = 4,
    StaleRow = 5,
};

struct KillOutcome {
    KillTag tag = KillTag::NotHosted;
    std::uint32_t root_pid = 0;  // Survived and StaleRow only

    static KillOutcome survived(std::optional<std::uint32_t> pid) {
        return pid ? KillOutcome{KillTag::Survived, *pid} : KillOutcome{KillTag::SurvivedPidUnknown, 0};
    }
    static KillOutcome stale_row(std::uint32_t pid) { return {KillTag::StaleRow, pid}; }
    static KillOutcome of(KillTag tag) { return {tag, 0}; }
    bool is_survived() const { return tag == KillTag::SurvivedPidUnknown || tag == KillTag::Survived; }
    bool operator==(const KillOutcome&) const = default;
};

// The tag word and root pid of a survivor (pid 0 when unknown); nothing for
// every other outcome.
std::optional<std::pair<std::uint32_t, std::uint32_t>> stop_outcome_pid(const KillOutcome& outcome);
// True for every outcome but a survivor.
bool stop_outcome_without_pid(const KillOutcome& outcome);

// Only a session the broker hosts in a pseudo-terminal (its record says
// `controllable` true, or "unbound": started, not bound yet) is torn down: the broker is asked to end it, then asked
// every `poll` whether it still lists it. When the bound runs out, a listed
// session whose root process is gone is a stale row; anything else survived.
// A broker that cannot be reached, or lists nothing for the id, is
// NoBrokerSession. The id must already obey the endpoint-id rule.
KillOutcome kill_hosted_subtree(std::string_view id, std::chrono::milliseconds bound,
                                std::chrono::milliseconds poll = teardown_poll);

// True when the process table can be read and no running process holds the
// pid (a zombie has exited); an unreadable table counts as not gone.
bool root_process_gone(std::uint32_t pid);

// "{verb}_FAIL:{id}: the hosted session survived the teardown bound — ..."
// with the scope and the reap command for the root pid when it is known.
std::string describe_scoped_kill(std::string_view verb, std::string_view id, std::optional<std::uint32_t> root_pid);
// "{verb}:{id}: the broker still listed a session whose process (root pid
// {pid}) was already gone — ..."
std::string describe_stale_row(std::string_view verb, std::string_view id, std::uint32_t root_pid);

}  // namespace vyn::cli
