#include "vyn/broker/session/controller_input.hpp"

#include <fmt/format.h>

namespace vyn::broker {

bool input_rc_displaced(const std::optional<Minter>& minter, bool holds_controller) {
    return minter == Minter::Rc && !holds_controller;
}

std::string input_displaced_text(std::uint64_t session_id) {
    return fmt::format(
        "input is controller-exclusive: this rc lease was displaced on session {} (a newer controller holds "
        "the slot)",
        session_id);
}

std::expected<std::optional<AppliedEvent>, std::string> input_apply(EffectJournal& journal,
                                                                    const InputReq& req,
                                                                    const std::function<void()>& write) {
    if (!req.op_id) {
        write();
        return std::optional<AppliedEvent>();
    }
    const EffectKey key{req.session_id, req.minter.value_or(Minter::Legacy), *req.op_id};
    auto already = journal.run_once(key, EffectKind::Pty, [&]() -> std::expected<void, std::string> {
        write();
        return {};
    });
    if (!already) return std::unexpected(already.error());
    if (!req.ack) return std::optional<AppliedEvent>();
    return std::optional<AppliedEvent>(AppliedEvent{req.session_id, *req.op_id, !*already});
}

}  // namespace vyn::broker
