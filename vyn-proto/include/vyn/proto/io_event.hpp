#pragma once
// The words that name what happened in an agent session (io-event kinds) and
// why a harness session (re)started (session triggers), plus the size cap on
// the text one io event carries. Words are compared exactly: no case folding,
// no trimming.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vyn::proto {

enum class IoEventKind { UserInput, AgentOutput, MsgIn, MsgOut, Commune, CommuneFail, ToolUse };

// Every kind, in the order of their words.
std::span<const IoEventKind> io_event_kinds();
std::string_view io_event_kind_word(IoEventKind);  // "USER_INPUT", ...
std::optional<IoEventKind> io_event_kind_from_word(std::string_view);
bool is_io_event_kind(std::string_view word);

enum class SessionTrigger { Boot, Clear, Compact };

std::string_view session_trigger_word(SessionTrigger);  // "boot", "clear", "compact"
std::optional<SessionTrigger> session_trigger_from_word(std::string_view);
bool is_session_trigger(std::string_view word);

inline constexpr std::size_t io_event_text_cap = 16384;

// The text to store for an io event: a prefix of the input of at most 16384
// bytes, cut at a character boundary, and whether anything was cut.
struct CappedText {
    std::string_view text;
    bool cut = false;
};
CappedText cap_io_event_text(std::string_view text);

}  // namespace vyn::proto
