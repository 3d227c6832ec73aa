// The answer a hosted session's output reader gives, on the program's behalf,
// to a terminal cursor-position request (ESC "[6n") found in the program's
// output: programs that ask where the cursor is would otherwise wait forever,
// since no real terminal sits behind the pseudo-terminal. The requests are
// found by the session's output reader (term::CursorRequestScanner, through
// term::PtyOutputHooks::cursor_request); this is what answers them.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "vyn/broker/session/poison_lock.hpp"

namespace vyn::broker {

// Row then column, both counted from 1.
struct CursorPosition {
    std::uint16_t row = 1;
    std::uint16_t col = 1;
};

// The input side of the session's pseudo-terminal, as far as the answer needs it.
class PtyAnswerWriter {
  public:
    virtual ~PtyAnswerWriter() = default;
    virtual std::expected<void, std::error_code> write_all(std::string_view bytes) = 0;
    virtual std::expected<void, std::error_code> flush() = 0;
};

// What the reader holds for answering; every member is shared with the session host.
struct CursorAnswerContext {
    std::function<void(std::string_view)> output_sink;  // the session's output consumer
    std::shared_ptr<std::atomic<std::uint64_t>> output_bytes;
    std::shared_ptr<const std::function<CursorPosition()>> position_provider;  // null: none known
    std::shared_ptr<PoisonLock<std::unique_ptr<PtyAnswerWriter>>> pty_writer;
    std::shared_ptr<std::atomic<std::uint64_t>> answers;
};

// ESC "[{row};{col}R".
std::string cursor_position_report(CursorPosition position);

// Delivers the pending output first (so that what the program printed before
// asking reaches the consumer before the answer reaches the program), then
// writes the report under the writer's lock. Never fails: a failed write or a
// poisoned lock loses this answer only; the answer counter rises either way.
void answer_cursor_position_request(const CursorAnswerContext& context, std::string& pending);

}  // namespace vyn::broker
