#include "vyn/broker/session/controller_input.hpp"

#include <fmt/format.h>

#include "vyn/broker/session/pty_input_writer.hpp"
#include "vyn/broker/session/session_state.hpp"
#include "vyn/broker/session/translation_lane.hpp"
#include "vyn/term/term_loop.hpp"

namespace vyn::broker {

// The screen may free the line a message waits for once the program drew
// what the keys did: a look then, on the terminals' loop, and again while
// its output still comes.
void line_look_at(std::weak_ptr<Session> weak, LineFreed freed, LineClock::time_point due) {
    term::TermLoop::shared().at(due, [weak, freed = std::move(freed)] {
        auto session = weak.lock();
        if (!session) return;
        std::optional<LineClock::time_point> again;
        if (session->person_line.look_freed(again)) {
            if (freed) freed(session->person_line.endpoint());
            return;
        }
        if (again) line_look_at(weak, freed, *again);
    });
}

void person_keys(const std::shared_ptr<Session>& session, const std::shared_ptr<TranslationLane>& lane,
                 PtyInputWriter* input, std::string_view bytes, const LineFreed& freed) {
    if (lane) translation_lane_user_typed(*lane);
    auto write = [&] {
        if (input) (void)translation_lane_type_or_hold(lane, *input, bytes);
    };
    if (!session) {
        write();
        return;
    }
    if (session->person_line.typed(bytes, write)) {
        if (freed) freed(session->person_line.endpoint());
    } else if (auto due = session->person_line.look_due()) {
        line_look_at(session, freed, *due);
    }
}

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
