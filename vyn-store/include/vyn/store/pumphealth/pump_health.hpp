// How well this node reaches its peers, as the peer pump last saw it:
// "pump-health.json" beside the pump heartbeat. The pump keeps the record in
// memory, changes it through the operations below while it works and writes
// it after every pass in which a step was due; the status commands read the
// file and reduce it to one verdict.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vyn/store/home.hpp"

namespace vyn::store {

struct PumpHealth {
    std::uint64_t peers_total = 0;  // entries of `targets`
    std::uint64_t live_peers = 0;   // entries of `connected` that are also targets
    std::set<std::string> connected;
    std::optional<std::uint64_t> last_dial_ok_ms;
    std::optional<std::uint64_t> last_registry_admit_ms;
    std::optional<std::uint64_t> all_fail_since_ms;  // every target failing, none connected
    std::optional<std::uint64_t> any_fail_since_ms;  // at least one target failing
    std::map<std::string, std::string> failing;      // target -> stage word of its latest failure
    std::set<std::string> targets;
    std::set<std::string> node_offline;  // targets the subnet registry holds as offline
    std::optional<std::uint64_t> node_offline_at_ms;
    bool operator==(const PumpHealth&) const = default;
};

PumpHealth pump_health_default();

// The heartbeat path with the file name replaced.
Path pump_health_path(const Path& heartbeat_path);

// Pretty, two spaces, keys in record order, empty sets and absent times left
// out, nothing after the closing brace.
std::string pump_health_text(const PumpHealth& health);
// Lenient: a missing key takes its default and an unknown one is skipped; a
// key given twice anywhere refuses the document. None when it is not a record.
std::optional<PumpHealth> pump_health_parse(std::string_view text);
// Never fails: missing, unreadable (or past the home document bound) or not a
// record reads as the default record.
PumpHealth pump_health_read(const Path& path);
// Never fails; the error is dropped and the previous file stays.
void pump_health_write(const PumpHealth& health, const Path& path);
// The same, written lazily (`write_atomic_lazy`), and skipped while `written`
// (what this writer last wrote there) is the record, or differs from it only
// in `node_offline_at_ms` while no peer is failing, and the file is still in
// place: an idle pass replaces nothing.
// `written` then holds what the file holds, or nothing after a failed write.
void pump_health_write_changed(const PumpHealth& health, const Path& path, std::optional<PumpHealth>& written);

// The pump's update operations; `now_ms` is the wall clock.
void health_reset_connected(PumpHealth& health);
void health_set_connected(PumpHealth& health, const std::set<std::string>& connected);
void health_set_targets(PumpHealth& health, const std::set<std::string>& targets, std::uint64_t now_ms);
// True when the stage is new for the node (no entry, or another stage word).
bool health_record_failure(PumpHealth& health, std::string_view node, std::string_view stage,
                           const std::set<std::string>& connected, std::uint64_t now_ms);
void health_record_dial_ok(PumpHealth& health, std::string_view node, const std::set<std::string>& connected,
                           std::uint64_t now_ms);
void health_set_node_offline(PumpHealth& health, const std::set<std::string>& offline, std::uint64_t now_ms);
// Raises `last_registry_admit_ms` to `admit_ms`; 0 (none yet) changes nothing.
void health_note_registry_admit(PumpHealth& health, std::uint64_t admit_ms);

enum class Reachability { Idle, Healthy, Connecting, Degraded, DegradedPartial, PeersAbsent };

struct ReachabilityVerdict {
    Reachability kind = Reachability::Idle;
    // Only for Degraded, DegradedPartial and PeersAbsent.
    std::size_t failing = 0;
    std::size_t targets = 0;
    std::string stage;
    std::optional<std::uint64_t> since_ms;
    bool operator==(const ReachabilityVerdict&) const = default;
};

// "idle", "healthy", "connecting", "degraded", "degraded-partial", "peers-absent".
std::string_view reachability_word(Reachability kind);
ReachabilityVerdict pump_health_verdict(const PumpHealth& health);
// The stage word most targets fail at; on a tie the one that sorts last; "unknown" with none.
std::string dominant_failure_stage(const PumpHealth& health);
// Every failing target is a node the registry held offline within five minutes
// of its latest admitted update.
bool failures_explained_by_offline(const PumpHealth& health);
// The stage recorded for a failed dial: the word after a leading "stage=" up to
// the first ':' or blank (possibly empty); "unknown" otherwise.
std::string dial_failure_stage(std::string_view error_text);

}  // namespace vyn::store
