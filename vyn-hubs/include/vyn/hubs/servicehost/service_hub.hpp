// The service hub: the daemon's server for adapter-service control on the
// service socket, and the boot reconcile. It keeps no state of its own: every
// answer comes from, and every change goes to, the daemon's `ServiceHost`.
//
//     client: hello (brain), then requests, each answered in order:
//     "adapter_service_status"    {only?}    -> "adapter_service_status_report" {services}
//     "adapter_service_reconcile" {adapter}  -> "adapter_service_reconciled"    {outcomes}
//     any other word -> one SERVICE_CONTROL_UNKNOWN_OP line, closed unanswered
//
// There is no error reply: a bad hello or a payload that does not read closes
// the connection without a word on either side.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string_view>
#include <thread>

#include "vyn/hubs/servicehost/service_host.hpp"
#include "vyn/wire/io_error.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::hubs::servicehost {

// Serves one connection until it closes, idles past `hub_idle_wait` or fails.
std::expected<void, wire::IoError> serve_service_connection(const wire::Stream& conn, ServiceHost& host);
// Accepts until accepting fails, one detached thread per connection (at most
// `hub_connections` at once; one past it is closed unread).
std::expected<void, wire::IoError> serve_service_listener(wire::Listener& listener,
                                                          std::shared_ptr<ServiceHost> host);
// Listens on the socket name and serves; returns only when listening or accepting fails.
std::expected<void, wire::IoError> serve_service_socket(std::string_view socket,
                                                        std::shared_ptr<ServiceHost> host);

// The boot reconcile with its SERVICE_BOOT lines, then a wait for the stop
// flag, then every supervision stopped. Whoever sets the flag notifies it
// (`notify_all`): the wait sleeps until then.
void service_boot_thread(std::shared_ptr<ServiceHost> host, std::shared_ptr<std::atomic<bool>> stop);
// Starts it on a thread of its own; the caller owns (and joins) the thread.
std::thread service_boot_thread_spawn(std::shared_ptr<ServiceHost> host,
                                      std::shared_ptr<std::atomic<bool>> stop);

}  // namespace vyn::hubs::servicehost
