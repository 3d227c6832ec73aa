#include "vyn/broker/session/cursor_answer.hpp"

#include <fmt/format.h>

namespace vyn::broker {

std::string cursor_position_report(CursorPosition position) {
    return fmt::format("\x1b[{};{}R", position.row, position.col);
}

void answer_cursor_position_request(const CursorAnswerContext& context, std::string& pending) {
    if (!pending.empty()) {
        context.output_sink(pending);
        context.output_bytes->fetch_add(pending.size(), std::memory_order_relaxed);
        pending.clear();
    }
    const std::string answer = context.position_provider
                                   ? cursor_position_report((*context.position_provider)())
                                   : cursor_position_report({1, 1});
    context.pty_writer->with([&](std::unique_ptr<PtyAnswerWriter>& writer) {
        if (writer && writer->write_all(answer)) (void)writer->flush();
    });
    context.answers->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vyn::broker
