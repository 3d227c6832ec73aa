#pragma once
// The registry, notification and seal steps of the peer pump. Each sends, per
// connected peer and shared subnet, at most one one-way stream of record
// lines, which the peer merges in its apply feeds; a subnet with nothing to
// send opens no stream. The registry step also runs this node's registry
// upkeep once per pass (evictions, seed rotation close-out, its own rows) and
// is due at once when "advertise-now" is touched.
//
// What a run sends goes through `StepSend`, the pump link's record send in the
// pump; tests give their own.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/brain/pumpsteps/discover.hpp"
#include "vyn/brain/registryhost/registry_refresh.hpp"
#include "vyn/net/pump/pump.hpp"
#include "vyn/net/replicate/feed_records.hpp"
#include "vyn/store/seal/seal_record.hpp"

namespace vyn::brain::registryhost {
struct RegistryHost;
class RegistryHostSlot;
}  // namespace vyn::brain::registryhost

namespace vyn::brain::pumpsteps {

using StepResult = std::expected<void, net::pump::PumpError>;
using StepSend = std::function<StepResult(std::string_view bytes)>;

// ---- Notification step ----

// Sends the subnet's shareable rows; nothing when there are none. The store is
// opened anew for every run.
StepResult notif_step_run(const std::filesystem::path& notifs_path, std::string_view subnet, const StepSend& send);
net::pump::PumpStep notif_pump_step(const net::pump::PumpPaths& paths, const net::pump::PumpPeriods& periods);

// ---- Seal step ----

// The enrollments known to this node (enrollments.json; none when it does not read).
std::vector<store::EnrollmentRecord> enrollments_load(const std::filesystem::path& path);

// The seals whose minter is qualified with the subnet, then the subnet's
// enrollments, each in store order; empty when none.
std::string seal_sync_payload(std::span<const store::SealRecord> seals,
                              std::span<const store::EnrollmentRecord> enrollments, std::string_view subnet);
// Damaged store files count as empty: nothing is sent for them.
StepResult seal_step_run(const std::filesystem::path& seals_path, const std::filesystem::path& enrollments_path,
                         std::string_view subnet, const StepSend& send);
// Runs on the notification period: it has none of its own.
net::pump::PumpStep seal_pump_step(const net::pump::PumpPaths& paths, const net::pump::PumpPeriods& periods);

// ---- Registry step ----

// The records of `entries` for `subnet` that `peer` may see: node labels
// always, instances only of endpoints the gate lets it discover.
std::string registry_sync_payload(std::span<const net::replicate::RegistryFeedRecord> entries,
                                  std::string_view subnet, std::string_view peer, const DiscoverContext& gate);

// The step's state between passes: every run of a pass sends from the same
// snapshot.
struct RegistryStepState {
    std::filesystem::path home;
    net::pump::PumpPaths paths;
    std::uint64_t evict_after_ms = 300'000;
    std::vector<net::replicate::RegistryFeedRecord> entries;
    std::optional<DiscoverContext> gate;
    std::function<void(std::string_view)> log;  // empty: standard error
    // The roster's tombstones at the last pass (none before the first), the
    // round of news about them and the round each peer was last dialed for.
    std::optional<std::set<std::string>> tombstones_seen;
    std::uint64_t tombstone_round = 0;
    std::map<std::string, std::uint64_t, std::less<>> tombstone_pushed;
    // What one refresh of this node's rows read, for the next.
    registryhost::RefreshKeep refresh_keep;
};

// A revocation must not wait for the next connection to spread: when a pass
// finds a tombstone the last one did not have (a revoke here, or one a peer
// just brought), every connected peer is dialed once more, and the roster
// exchange of that fresh connection carries the tombstone. True when this
// pass brought news; the first look only learns what is there, since every
// connection made after it exchanges the roster anyway.
bool registry_tombstones_news(RegistryStepState& state, const store::RosterStore& roster);
// Whether `peer` is yet to be dialed for the latest news (and marks it done).
bool registry_tombstone_push_due(RegistryStepState& state, std::string_view peer);

// The upkeep of one pass, in order: superseded rows, silent nodes, aged
// offline rows, due seed rotations, then this node's own rows and a fresh
// gate. None of them stops the others. Without a host only the gate is built.
void registry_step_begin_pass(RegistryStepState& state, registryhost::RegistryHost* host, std::uint64_t now_ms);
StepResult registry_step_run(RegistryStepState& state, registryhost::RegistryHost* host, std::string_view subnet,
                             std::string_view peer, const StepSend& send);

net::pump::PumpStep registry_pump_step(const std::filesystem::path& home, const net::pump::PumpPaths& paths,
                                       const net::pump::PumpPeriods& periods,
                                       std::shared_ptr<registryhost::RegistryHostSlot> slot);

// The pump's five steps with these three and the sync step (sync_step.hpp)
// in place of the inert ones.
std::vector<net::pump::PumpStep> brain_pump_steps(const std::filesystem::path& home,
                                                  const net::pump::PumpPaths& paths,
                                                  const net::pump::PumpPeriods& periods,
                                                  std::shared_ptr<registryhost::RegistryHostSlot> slot);

}  // namespace vyn::brain::pumpsteps
