/*
 * Decides which adapter services should run and brings the host into line. A pass scans the
 * adapter registry afresh, stops supervised options that no active adapter declares any longer,
 * then walks the active adapters that declare a service and lets reconcile_decision choose a start
 * or a reason against one. A Bind pass respects latches and may start a service of either start
 * mode; the other triggers clear latches and start only Boot services. Status reports use the same
 * scan but start and stop nothing.
 */
#include "vyn/hubs/servicehost/service_reconcile.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/enums.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/home.hpp"

namespace vyn::hubs::servicehost {

namespace {

namespace fs = std::filesystem;
namespace registry = runtime::registry;
using runtime::manifest::ServiceStart;

// The result points into entries, so it is valid only while that vector is left unchanged; null
// means no such adapter.
const ServiceRegistryEntry* svc_entry_named(const std::vector<ServiceRegistryEntry>& entries,
                                            std::string_view name) {
    auto found = std::ranges::find_if(entries, [&](const auto& e) { return e.record.name == name; });
    return found == entries.end() ? nullptr : &*found;
}

// No filter lets every adapter through. The comparison is on the adapter name alone, so callers
// split the profile off first.
bool svc_in_filter(const std::optional<std::string>& filter, std::string_view adapter) {
    return !filter || *filter == adapter;
}

std::string_view svc_start_word(ServiceStart start) {
    return start == ServiceStart::Bind ? "bind" : "boot";
}

}  // namespace

// The order of the tests is the priority. A hold beats everything, so a service that is both held
// and supervised reports Held. On a Bind, a free service with a GaveUp latch gives Latched plus
// the latch's detail, and other latches give StartupFault.
ReconcileChoice reconcile_decision(ReconcileTrigger trigger, bool held, bool supervised, ServiceStart start,
                                   const std::optional<LatchEntry>& latch) {
    if (held) return {false, ServiceOutcome::Held, std::nullopt};
    if (supervised) return {false, ServiceOutcome::AlreadyRunning, std::nullopt};
    if (trigger == ReconcileTrigger::Bind) {
        if (latch && latch->kind == LatchKind::GaveUp) return {false, ServiceOutcome::Latched, latch->detail};
        if (latch) return {false, ServiceOutcome::StartupFault, latch->detail};
        // A choice to start carries no outcome of its own; reconcile_pass fills it in from the
        // result of service_start.
        return {true};
    }
    // The latch is not consulted for these triggers, so a Boot service that had given up gets
    // another try.
    if (start == ServiceStart::Boot) return {true};
    return {false, ServiceOutcome::BindDeferred, std::nullopt};
}

std::vector<ServiceRegistryEntry> service_registry_scan(const fs::path& adapters) {
    std::vector<ServiceRegistryEntry> entries;
    for (auto& record : registry::registry_read_dir(adapters)) {
        // The manifest has to be loaded before the record is moved into the entry. If loading
        // fails the entry stays, without a manifest, and so counts as declaring no service.
        auto manifest = registry::registry_load_manifest(adapters, record);
        ServiceRegistryEntry entry{std::move(record), std::nullopt};
        if (manifest) entry.manifest = std::move(*manifest);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Resolves an option to its service, with the profile merged over the adapter's manifest if the
// option names one. A missing adapter, an unreadable manifest and a failed merge all give nullopt,
// just like a manifest without a service.
std::optional<runtime::manifest::Service> declared_service(const std::vector<ServiceRegistryEntry>& entries,
                                                           const fs::path& adapters,
                                                           std::string_view option) {
    auto split = registry::split_adapter_option(option);
    const auto* entry = svc_entry_named(entries, split.adapter);
    if (!entry || !entry->manifest) return std::nullopt;
    if (!split.profile) return entry->manifest->service;
    auto merged = registry::registry_apply_profile(*entry->manifest, adapters, split.adapter, split.profile);
    if (!merged) return std::nullopt;
    return merged->service;
}

std::vector<OptionOutcome> reconcile_pass(const std::vector<ServiceRegistryEntry>& entries,
                                          const fs::path& adapters, ServiceHost& host,
                                          ReconcileTrigger trigger, const std::optional<std::string>& filter,
                                          const RestartPolicy& policy) {
    // This loop sees profile options as well, while the start loop below uses plain adapter names.
    // A supervised profile option can therefore be stopped by a pass but is not started by one.
    for (const auto& option : supervised_options(host)) {
        auto split = registry::split_adapter_option(option);
        if (!svc_in_filter(filter, split.adapter)) continue;
        const auto* entry = svc_entry_named(entries, split.adapter);
        // A manifest that fails to load counts as no declaration, so a running service is stopped
        // in that case too.
        if (entry && entry->record.active && declared_service(entries, adapters, option)) continue;
        (void)proto::emit_line(
            *host.log, fmt::format("SERVICE_STOPPING:{}: no active adapter declares it any longer", option));
        supervisor_stop(host, option);
    }

    std::vector<OptionOutcome> outcomes;
    for (const auto& entry : entries) {
        if (!entry.record.active || !svc_in_filter(filter, entry.record.name)) continue;
        const std::string& option = entry.record.name;
        if (!entry.manifest || !entry.manifest->service) continue;
        const auto& service = *entry.manifest->service;
        auto latch = service_latch(host, option);
        const bool supervised = service_supervised(host, option);
        const bool held = service_held(host, option);
        // Clearing comes before the decision and does not depend on it: a held, running or
        // deferred service loses its latch as well. A Bind leaves the latch in place, which is
        // what keeps repeated binds from restarting a failed service.
        if (trigger != ReconcileTrigger::Bind) service_latch_clear(host, option);
        auto choice = reconcile_decision(trigger, held, supervised, service.start, latch);
        OptionOutcome outcome{option, choice.outcome, choice.detail};
        if (choice.start) {
            auto started = service_start(host, option, entry.record.name, fs::path(entry.record.source_dir),
                                         service, service_dir_of(host, option), policy);
            if (!started) {
                (void)proto::emit_line(*host.log,
                                       fmt::format("SERVICE_NOT_STARTED:{}: {}", option, started.error()));
                // A failed start becomes this option's outcome and the loop goes on, so one broken
                // service does not keep the others from starting.
                outcome = {option, ServiceOutcome::StartupFault, started.error()};
            } else {
                // A result of false is reported as AlreadyRunning. The supervised check was made
                // earlier, and a pass on another thread may have started the option since.
                outcome = {option, *started ? ServiceOutcome::Started : ServiceOutcome::AlreadyRunning,
                           std::nullopt};
            }
        }
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

std::vector<OptionOutcome> service_reconcile(ServiceHost& host, ReconcileTrigger trigger,
                                             const std::optional<std::string>& filter,
                                             const RestartPolicy& policy) {
    const fs::path adapters = store::adapters_dir_in(host.home);
    return reconcile_pass(service_registry_scan(adapters), adapters, host, trigger, filter, policy);
}

std::vector<OptionOutcome> service_hold_release(ServiceHost& host, std::string_view option,
                                                const RestartPolicy& policy) {
    // The hold must go first, or the pass would answer Held. HoldRelease is not a Bind, so a
    // service with start mode Bind then comes back as BindDeferred and waits for its next bind.
    service_hold_clear(host, option);
    return service_reconcile(host, ReconcileTrigger::HoldRelease,
                             registry::split_adapter_option(option).adapter, policy);
}

ServiceStatus service_status_of(ServiceHost& host, std::string_view option,
                                std::optional<std::string_view> start) {
    auto latch = service_latch(host, option);
    ServiceStatus status;
    status.option = std::string(option);
    if (start) status.start = std::string(*start);
    status.supervised = service_supervised(host, option);
    status.held = service_held(host, option);
    if (latch) {
        // Every latch kind other than GaveUp is shown as StartupFault; without a latch the field
        // keeps its default.
        status.latch = latch->kind == LatchKind::GaveUp ? ServiceLatch::GaveUp : ServiceLatch::StartupFault;
        status.detail = latch->detail;
    }
    status.advisory = advisory_read(service_dir_of(host, option));
    return status;
}

// Declared services come first, including those of inactive adapters, since the active flag is not
// checked here.
std::vector<ServiceStatus> status_report_build(const std::vector<ServiceRegistryEntry>& entries,
                                               const fs::path& /*adapters*/, ServiceHost& host,
                                               const std::optional<std::string>& only) {
    std::vector<ServiceStatus> report;
    for (const auto& entry : entries) {
        if (!svc_in_filter(only, entry.record.name)) continue;
        if (!entry.manifest || !entry.manifest->service) continue;
        report.push_back(
            service_status_of(host, entry.record.name, svc_start_word(entry.manifest->service->start)));
    }
    // Adds what is supervised but not yet listed, such as profile options or services whose
    // declaration is gone. The match is on the full option, so a profile option gets its own row
    // beside its adapter's. These rows carry no start word.
    for (const auto& option : supervised_options(host)) {
        if (std::ranges::any_of(report, [&](const auto& s) { return s.option == option; })) continue;
        if (!svc_in_filter(only, registry::split_adapter_option(option).adapter)) continue;
        report.push_back(service_status_of(host, option, std::nullopt));
    }
    return report;
}

std::vector<ServiceStatus> service_status_report(ServiceHost& host, const std::optional<std::string>& only) {
    const fs::path adapters = store::adapters_dir_in(host.home);
    return status_report_build(service_registry_scan(adapters), adapters, host, only);
}

}  // namespace vyn::hubs::servicehost
