#include "vyn/cli/api/service_bind.hpp"

#include <string>

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/hubs/servicehost/service_client.hpp"
#include "vyn/runtime/registry/registry.hpp"

namespace vyn::cli::api {

void service_bind_fire(std::string_view option) {
    const auto adapter = runtime::registry::split_adapter_option(option).adapter;
    if (adapter.empty()) return;
    auto socket = daemon::service_socket_name();
    if (!socket) return;
    // Nothing listening fails the connect at once; a daemon that takes the
    // order costs the bind at most the service-control budget.
    (void)hubs::servicehost::service_bind_call(*socket, adapter);
}

}  // namespace vyn::cli::api
