// The adapter-service host of this daemon: created empty at the run step and
// handed to the broker (for the quiesce and release around an adapter
// update), its socket served on a "service-hub" thread and its boot reconcile
// run on the "svc-boot" thread, which then waits for the daemon's stop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/broker/broker_hosts.hpp"
#include "vyn/daemon/daemon_run.hpp"
#include "vyn/hubs/servicehost/service_host.hpp"
#include "vyn/hubs/servicehost/service_records.hpp"

namespace vyn::daemon {

// The host as the broker's adapter apply sees it: a service by its adapter's name.
class DaemonServiceHub final : public broker::ServiceHub {
  public:
    explicit DaemonServiceHub(std::shared_ptr<hubs::servicehost::ServiceHost> host)
        : host_(std::move(host)) {}
    broker::ServiceQuiesce quiesce(std::string_view service) override;
    std::vector<std::string> release(std::string_view service) override;

  private:
    std::shared_ptr<hubs::servicehost::ServiceHost> host_;
};

// The release's report of one outcome: its display name (after the option
// when that is not the released service), and its detail in parentheses.
std::string service_release_message(std::string_view service,
                                    const hubs::servicehost::OptionOutcome& outcome);

// Starts the host, its socket and its boot thread. The result stops every
// supervised service and waits for that (the daemon's shutdown calls it).
std::function<void()> service_hub_start(const DaemonHubArgs& args);

}  // namespace vyn::daemon
