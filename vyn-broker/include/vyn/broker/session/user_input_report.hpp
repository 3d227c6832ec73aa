#pragma once
// The broker's judgement of a "user-input-report": a person's turn typed from
// another node may quote paths that exist only there, so the broker mints an
// input receipt and asks that person's controller to serve them. Every reason
// not to is a decline text, tested in a fixed order; the handler answers
// "user-input-reported" with it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/broker/broker_state.hpp"
#include "vyn/broker/session/input_receipts.hpp"
#include "vyn/store/info.hpp"
#include "vyn/wire/input_report_records.hpp"

namespace vyn::broker {

// The broker speaks the wire's frames and records throughout.
using namespace vyn::wire;

inline constexpr std::string_view report_local_identity_unavailable = "local node identity unavailable";

// What the handler gathered under the sessions-table and session locks, for a
// session whose controller is on another node.
struct ReportController {
    std::string node;
    std::uint64_t conn_id = 0;
    std::shared_ptr<WriterQueue<ControllerMsg>> queue;
};

struct ReportSession {
    std::optional<ReportController> controller;  // none: nobody controls, or a local controller
    std::shared_ptr<InputReceiptStore> receipts;
    // The input queue's delivery bookkeeping: an unsettled state's word, or none.
    std::function<std::optional<std::string>()> delivery_state;
    // Whether the text is bytes the broker itself typed into the terminal.
    std::function<bool(std::string_view)> delivery_bytes_match;
};

struct ReportEnv {
    // This node's id; none when it has no node key.
    std::function<std::optional<std::string>()> local_node_id;
    std::function<std::optional<store::InfoJson>(std::string_view endpoint)> info_read;
    std::uint64_t now_ms = 0;
    // Starts the unanswered-receipt watcher (a detached thread in the broker).
    std::function<void(std::shared_ptr<InputReceiptStore>, std::string receipt_id)> watch;
};

// The helper target of a controller: refused without a node key, none when the
// controller is on this node, else the controller's node.
std::expected<std::optional<std::string>, std::string> helper_target(
    std::string_view controller_node, const std::optional<std::string>& local_node);

// The decline reason, or none when the report is taken (or needs nothing).
// `session` is none when no session row names the endpoint.
std::optional<std::string> user_input_report_judge(const UserInputReport& report,
                                                   const std::optional<ReportSession>& session,
                                                   const ReportEnv& env);

}  // namespace vyn::broker
