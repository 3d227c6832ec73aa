// Which adapter services run: a reconcile pass compares the adapter registry
// with the supervisors of the `ServiceHost`, stops the supervisions that no
// active adapter declares any longer and starts the declared services whose
// start mode is boot. It runs at daemon start, on a reconcile request of the
// service socket (the command line sends one after registering, updating or
// removing an adapter) and when the broker releases an update hold. Every
// pass clears the latches of the services it considers, so a latched service
// gets one more chance at each of those events and stays down between them.
//
// Also the status report of the service socket: one `ServiceStatus` per
// declared service, then one per supervised option not already listed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/hubs/servicehost/service_host.hpp"
#include "vyn/hubs/servicehost/service_records.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/registry/record.hpp"

namespace vyn::hubs::servicehost {

// Bind is passed by no operation yet: under it latches stand and a bind
// service starts like a boot one.
enum class ReconcileTrigger { Boot, ReconcileRequest, HoldRelease, Bind };

// What the pass does with one declared option: report an outcome, or start it.
struct ReconcileChoice {
    bool start = false;
    ServiceOutcome outcome = ServiceOutcome::Started;  // when not starting
    std::optional<std::string> detail{};
    bool operator==(const ReconcileChoice&) const = default;
};
// The first rule that applies: held, supervised, (bind trigger only) the
// latch, then the start mode. `latch` is what the option held before the pass.
ReconcileChoice reconcile_decision(ReconcileTrigger trigger, bool held, bool supervised,
                                   runtime::manifest::ServiceStart start,
                                   const std::optional<LatchEntry>& latch);

// One registered adapter, active or not, with its manifest when it loads.
struct ServiceRegistryEntry {
    runtime::registry::AdapterRecord record;
    std::optional<runtime::manifest::Manifest> manifest;
};
// Every readable record of the adapters directory, by name.
std::vector<ServiceRegistryEntry> service_registry_scan(const std::filesystem::path& adapters);

// The `[service]` an option's manifest declares, its profile applied; none
// when the adapter is not listed, its manifest or the profile does not load,
// or it declares none. Activity is not looked at.
std::optional<runtime::manifest::Service> declared_service(const std::vector<ServiceRegistryEntry>& entries,
                                                           const std::filesystem::path& adapters,
                                                           std::string_view option);

// The pass over given entries; the outcomes of the declared options in the
// registry's order (the stopped ones have none).
std::vector<OptionOutcome> reconcile_pass(const std::vector<ServiceRegistryEntry>& entries,
                                          const std::filesystem::path& adapters, ServiceHost& host,
                                          ReconcileTrigger trigger, const std::optional<std::string>& filter,
                                          const RestartPolicy& policy);
// The pass over the host's registry as it stands on disk.
std::vector<OptionOutcome> service_reconcile(ServiceHost& host, ReconcileTrigger trigger,
                                             const std::optional<std::string>& filter,
                                             const RestartPolicy& policy);
// Clears the option's hold, then reconciles its adapter.
std::vector<OptionOutcome> service_hold_release(ServiceHost& host, std::string_view option,
                                                const RestartPolicy& policy);

std::vector<ServiceStatus> status_report_build(const std::vector<ServiceRegistryEntry>& entries,
                                               const std::filesystem::path& adapters, ServiceHost& host,
                                               const std::optional<std::string>& only);
std::vector<ServiceStatus> service_status_report(ServiceHost& host, const std::optional<std::string>& only);
ServiceStatus service_status_of(ServiceHost& host, std::string_view option,
                                std::optional<std::string_view> start);

}  // namespace vyn::hubs::servicehost
