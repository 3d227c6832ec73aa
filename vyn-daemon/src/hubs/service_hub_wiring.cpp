#include "vyn/daemon/hubs/service_hub_wiring.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "vyn/broker/broker_state.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/hubs/servicehost/service_hub.hpp"
#include "vyn/hubs/servicehost/service_reconcile.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::daemon {

namespace svc = hubs::servicehost;

broker::ServiceQuiesce DaemonServiceHub::quiesce(std::string_view service) {
    const auto adapters = store::adapters_dir_in(host_->home);
    // The grace is the declared one; a service no longer declared gets the default.
    auto declared = svc::declared_service(svc::service_registry_scan(adapters), adapters, service);
    auto outcome = svc::service_quiesce(*host_, service, declared.value_or(runtime::manifest::Service{}));
    return {svc::stop_ground_clear(outcome), std::string(svc::stop_outcome_word(outcome))};
}

std::vector<std::string> DaemonServiceHub::release(std::string_view service) {
    std::vector<std::string> messages;
    for (const auto& outcome : svc::service_hold_release(*host_, service, svc::restart_policy_default()))
        messages.push_back(service_release_message(service, outcome));
    return messages;
}

std::string service_release_message(std::string_view service, const svc::OptionOutcome& outcome) {
    std::string text(svc::service_outcome_display(outcome.outcome));
    if (outcome.option != service) text = fmt::format("{} {}", outcome.option, text);
    if (outcome.detail) text += fmt::format(" ({})", *outcome.detail);
    return text;
}

std::function<void()> service_hub_start(const DaemonHubArgs& args) {
    auto host = svc::service_host_new(args.home);
    if (args.broker)
        broker::broker_attach_service_hub(*args.broker, std::make_shared<DaemonServiceHub>(host));
    try {
        std::thread([socket = daemon_socket_name_in(args.home, DaemonSocket::Service), host] {
            sys::set_thread_name("service-hub");
            // Unserved from here on: clients fail to connect, and say so.
            (void)svc::serve_service_socket(socket, host);
        }).detach();
    } catch (const std::system_error&) {
    }
    auto stop = args.service_stop ? args.service_stop : std::make_shared<std::atomic<bool>>(false);
    auto boot = std::make_shared<std::thread>();
    try {
        *boot = svc::service_boot_thread_spawn(host, stop);
    } catch (const std::system_error&) {
        // No boot pass: declared services start at the next reconcile request.
    }
    auto once = std::make_shared<std::once_flag>();
    return [host, stop, boot, once] {
        std::call_once(*once, [&] {
            stop->store(true);
            stop->notify_all();
            if (boot->joinable()) boot->join();
            // Also what a reconcile request started when there was no boot thread.
            svc::supervisors_stop_all(*host);
        });
    };
}

}  // namespace vyn::daemon
