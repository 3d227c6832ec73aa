// The command line's side of the service socket: one exchange per connection
// (hello as brain, one request, one reply, close). A status query runs under a
// budget on a thread of its own, so a daemon that takes the request and never
// answers costs the caller at most the budget; a reconcile order is waited for
// on the calling thread, bounded by `service_reconcile_wait`. Nothing is
// printed here: failures are I/O errors whose kind the caller tells apart
// (timed out, unexpected end of file, invalid data, or the connection's own).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/hubs/servicehost/service_records.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/wire/io_error.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::wire {
struct Envelope;
}

namespace vyn::hubs::servicehost {

// Connected, with the hello sent.
std::expected<wire::Stream, wire::IoError> service_client_connect(std::string_view socket);

// One budgeted exchange: the reply envelope, or "the daemon did not answer
// within the service-control budget" (timed out), or "the service-control
// call ended without a reply" (unexpected end of file).
std::expected<wire::Envelope, wire::IoError> service_control_call(
    std::string_view socket, std::string_view kind, const ServiceJson& payload,
    std::chrono::milliseconds budget = proto::limits::service_status_budget);

// The statuses of one adapter's services, or of all; the reply's kind word is
// not compared, only its payload read.
std::expected<std::vector<ServiceStatus>, wire::IoError> service_status_call(
    std::string_view socket, const std::optional<std::string>& adapter,
    std::chrono::milliseconds budget = proto::limits::service_status_budget);

// The outcomes of one adapter's reconcile.
std::expected<std::vector<OptionOutcome>, wire::IoError> service_reconcile_call(
    std::string_view socket, std::string_view adapter,
    std::chrono::milliseconds wait = proto::limits::service_reconcile_wait);
// The same pass for a bind of the adapter's session or shell: a service that
// waits for the bind starts; a latched one stays latched.
std::expected<std::vector<OptionOutcome>, wire::IoError> service_bind_call(
    std::string_view socket, std::string_view adapter,
    std::chrono::milliseconds wait = proto::limits::service_status_budget);

}  // namespace vyn::hubs::servicehost
