#pragma once
// Records of reporting a person's input to the broker ("user-input-report" →
// "user-input-reported"), with the broker's reasons for declining one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/proto/record_codec.hpp"

namespace vyn::wire {

struct UserInputReport {
    std::string endpoint;
    // The harness session the reporter runs under; must match the endpoint's runtime record.
    std::string session;
    std::string payload;
    // Unix milliseconds after which the report is void (the reporter's now + 500).
    std::uint64_t expires_at_ms = 0;
};

struct UserInputReported {
    // None: taken, or nothing to tie it to.
    std::optional<std::string> declined;
};

// The payload of "user-input-paths": the broker asks a controller to serve the
// paths a receipted turn quotes.
struct InputPathRequest {
    std::string receipt_id;
    std::string session;
    std::vector<std::string> paths;
    std::uint64_t received_at_ms = 0;
};

// The reporter's window: its connect deadline, the report's life and the caller's wait.
inline constexpr std::uint64_t input_report_window_ms = 500;

// The broker's reasons, in the order of its checks.
inline constexpr std::string_view report_no_authenticated_session =
    "report endpoint has no authenticated session";
inline constexpr std::string_view report_session_auth_failed = "report session authentication failed";
inline constexpr std::string_view report_expired = "input report expired before broker receipt";
inline constexpr std::string_view report_delivery_write_unproven = "delivery-write-unproven";
inline constexpr std::string_view report_delivery_write_in_progress = "delivery-write-in-progress";
inline constexpr std::string_view report_delivery_evidence_capacity = "delivery-evidence-capacity";
inline constexpr std::string_view report_matches_core_written =
    "payload matches core-written PTY delivery bytes";
inline constexpr std::string_view report_controller_queue_unavailable =
    "receipt-bound controller queue unavailable";

// "HELPER_SERVE_FOR: target=<endpoint> outcome=declined reason=<reason>"
std::string helper_serve_declined_line(std::string_view endpoint, std::string_view reason);

}  // namespace vyn::wire

namespace vyn::proto {

template <>
struct Codec<wire::UserInputReport> {
    using R = wire::UserInputReport;
    static constexpr auto fields = std::tuple{
        field("endpoint", &R::endpoint, always, required),
        field("session", &R::session, always, required),
        field("payload", &R::payload, always, required),
        field("expires_at_ms", &R::expires_at_ms, always, required),
    };
};

template <>
struct Codec<wire::UserInputReported> {
    using R = wire::UserInputReported;
    static constexpr auto fields = std::tuple{field("declined", &R::declined, null_when_none, default_none)};
};

template <>
struct Codec<wire::InputPathRequest> {
    using R = wire::InputPathRequest;
    static constexpr auto fields = std::tuple{
        field("receipt_id", &R::receipt_id, always, required),
        field("session", &R::session, always, required),
        field("paths", &R::paths, always, required),
        field("received_at_ms", &R::received_at_ms, always, required),
    };
};

}  // namespace vyn::proto
