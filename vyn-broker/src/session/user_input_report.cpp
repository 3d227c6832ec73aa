#include "vyn/broker/session/user_input_report.hpp"

#include "vyn/wire/frame.hpp"

namespace vyn::broker {

std::expected<std::optional<std::string>, std::string> helper_target(
    std::string_view controller_node, const std::optional<std::string>& local_node) {
    if (!local_node) return std::unexpected(std::string(report_local_identity_unavailable));
    if (controller_node == *local_node) return std::optional<std::string>();
    return std::optional<std::string>(std::string(controller_node));
}

std::optional<std::string> user_input_report_judge(const UserInputReport& report,
                                                   const std::optional<ReportSession>& session,
                                                   const ReportEnv& env) {
    if (!session || !session->controller) return std::nullopt;
    const ReportController& controller = *session->controller;
    auto target = helper_target(controller.node, env.local_node_id());
    if (!target) return target.error();
    if (!*target) return std::nullopt;
    auto info = env.info_read(report.endpoint);
    if (!info) return std::string(report_no_authenticated_session);
    if (report.session.empty() || report.session != info->session_id)
        return std::string(report_session_auth_failed);
    if (env.now_ms >= report.expires_at_ms) return std::string(report_expired);
    if (session->delivery_state) {
        if (auto unsettled = session->delivery_state()) return *unsettled;
    }
    if (session->delivery_bytes_match && session->delivery_bytes_match(report.payload))
        return std::string(report_matches_core_written);
    auto minted =
        session->receipts->mint(report.session, report.payload, **target, controller.conn_id, env.now_ms);
    if (!minted) return minted.error();
    if (!*minted) return std::nullopt;
    const InputReceipt& receipt = **minted;
    ControllerMsg message;
    message.envelope = envelope_of<kind::UserInputPaths>(input_path_request(receipt));
    if (!controller.queue || !controller.queue->push(std::move(message))) {
        session->receipts->remove(receipt.id);
        return std::string(report_controller_queue_unavailable);
    }
    if (env.watch) env.watch(session->receipts, receipt.id);
    return std::nullopt;
}

}  // namespace vyn::broker
