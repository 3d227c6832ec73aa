#include "vyn/daemon/cursor_answer.hpp"

#include <fmt/format.h>

namespace vyn::daemon {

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

void CursorRequestFilter::feed(std::string_view chunk, std::string& pending,
                               const CursorAnswerContext& context) {
    std::size_t plain_from = 0;  // start of the run of ordinary bytes not yet copied
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        const char c = chunk[i];
        if (c == kCursorPositionRequest[matched_]) {
            if (matched_ == 0) {
                pending.append(chunk.substr(plain_from, i - plain_from));
            }
            if (++matched_ == kCursorPositionRequest.size()) {
                matched_ = 0;
                plain_from = i + 1;
                answer_cursor_position_request(context, pending);
            }
            continue;
        }
        if (matched_ > 0) {
            // A broken-off start was ordinary output after all; the current byte
            // may itself begin a new request.
            pending.append(held());
            matched_ = 0;
            plain_from = i;
            if (c == kCursorPositionRequest[0]) {
                matched_ = 1;
            }
        }
    }
    // While a start is held, its bytes from this chunk stay out of `pending`: held() has them.
    if (matched_ == 0) pending.append(chunk.substr(plain_from));
}

}  // namespace vyn::daemon
