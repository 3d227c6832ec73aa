// The records of the daemon's service socket: the status query and the
// reconcile order with their replies, each the payload of an envelope whose
// snake_case kind word names it. The daemon reads the requests and writes the
// replies; the command line's service-control client does the opposite, and
// prints the same `ServiceStatus` records under `--json`.
//
// Keys are written in field order; an absent optional is left out, never
// null. Reading skips keys a record does not have, takes null for an absent
// optional, and reads a word outside an enumeration's list as Unrecognized,
// so a newer daemon's words still read. The codec stays in the .cpp.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vyn::hubs::servicehost {

inline constexpr std::string_view kind_status = "adapter_service_status";
inline constexpr std::string_view kind_status_report = "adapter_service_status_report";
inline constexpr std::string_view kind_reconcile = "adapter_service_reconcile";
inline constexpr std::string_view kind_reconciled = "adapter_service_reconciled";
// A session or shell of the adapter bound: start what waits for the bind. It
// carries the reconcile request's record and is answered like it.
inline constexpr std::string_view kind_bind = "adapter_service_bind";

// Why a supervision stopped relaunching; the daemon never writes Unrecognized.
enum class ServiceLatch { None, GaveUp, StartupFault, Unrecognized };
// What a reconcile pass did or found for one option.
enum class ServiceOutcome {
    Started,
    AlreadyRunning,
    Held,
    BindDeferred,
    Latched,
    StartupFault,
    Unrecognized
};

std::string_view service_latch_word(ServiceLatch latch);        // "none", "gave_up", ...
ServiceLatch service_latch_from_word(std::string_view word);    // any other word: Unrecognized
std::string_view service_outcome_word(ServiceOutcome outcome);  // "started", "already_running", ...
ServiceOutcome service_outcome_from_word(std::string_view word);
// The name the daemon's boot lines print: "Started", "BindDeferred", ...
std::string_view service_outcome_display(ServiceOutcome outcome);

struct ServiceStatus {
    std::string option;
    std::optional<std::string> start{};  // "boot" or "bind"; absent when only a supervisor lists it
    bool supervised = false;
    bool held = false;
    ServiceLatch latch = ServiceLatch::None;
    std::optional<std::string> detail{};    // the latch's detail
    std::optional<std::string> advisory{};  // the service's own one-line status
    bool operator==(const ServiceStatus&) const = default;
};

struct OptionOutcome {
    std::string option;
    ServiceOutcome outcome = ServiceOutcome::Started;
    std::optional<std::string> detail{};
    bool operator==(const OptionOutcome&) const = default;
};

struct AdapterServiceStatusReq {
    std::optional<std::string> only;
    bool operator==(const AdapterServiceStatusReq&) const = default;
};
struct AdapterServiceStatusReport {
    std::vector<ServiceStatus> services;
    bool operator==(const AdapterServiceStatusReport&) const = default;
};
struct AdapterServiceReconcileReq {
    std::string adapter;
    bool operator==(const AdapterServiceReconcileReq&) const = default;
};
struct AdapterServiceReconciled {
    std::vector<OptionOutcome> outcomes;
    bool operator==(const AdapterServiceReconciled&) const = default;
};

using ServiceJson = nlohmann::ordered_json;

// Instantiated for the six records above.
template <class R>
ServiceJson service_record_json(const R& record);
// From an envelope's payload (whose repeated keys the frame reader already
// collapsed). The error names the field, never its value.
template <class R>
std::expected<R, std::string> service_record_read(const ServiceJson& payload);
// From JSON text, where a key of the record given twice is refused
// ("duplicate field `adapter`"); repeats of keys it skips are skipped.
template <class R>
std::expected<R, std::string> service_record_parse(std::string_view text);

}  // namespace vyn::hubs::servicehost
